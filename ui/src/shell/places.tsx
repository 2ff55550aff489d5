// The screens that arrive with their own issues, kept as places the gate and the app root show.
import { SignInScreen } from "../account";
import { useUi } from "../ui";
import { Dialog } from "./hud";

export function SignIn() {
  return <SignInScreen />;
}

export { FilmWindow } from "../film";

export function Settings() {
  const close = () => useUi.getState().setPanel("none");
  return (
    <Dialog label="Settings" onClose={close}>
      <h2>Settings</h2>
      <button type="button" className="quiet close" aria-label="Close" onClick={close}>
        ×
      </button>
    </Dialog>
  );
}
