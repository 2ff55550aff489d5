import { Dialog } from "../shell/hud";
import { PeopleEditor, workspaceSide } from "./Share";

/** "People in …": a workspace's people, changed by its admins. */
export function PeopleDialog({ workspace, name, onClose }: { workspace: string; name: string; onClose: () => void }) {
  const title = "People in " + name;
  return (
    <Dialog label={title} className="dialog people-dialog" onClose={onClose}>
      <h2>{title}</h2>
      <button type="button" className="quiet close" aria-label="Close" onClick={onClose}>
        ×
      </button>
      <PeopleEditor side={workspaceSide(workspace, name)} />
    </Dialog>
  );
}
