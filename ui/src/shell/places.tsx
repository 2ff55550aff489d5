// The screens that arrive with their own issues, kept as places the gate and the app root show.
import { SaveLine, SignInScreen } from "../account";
import { dragWindow } from "../files";
import { useUi } from "../ui";
import { Dialog } from "./hud";

export function SignIn() {
  return <SignInScreen />;
}

export function FilmWindow({ name }: { name: string }) {
  return (
    <main className="film" data-screen="film">
      <header className="drag-bar" onMouseDown={(e) => e.target === e.currentTarget && dragWindow()}>
        <button type="button" className="quiet" onClick={() => useUi.getState().open(null)}>
          Home
        </button>
        <span className="title">{name}</span>
      </header>
      <footer className="film-foot">
        <SaveLine />
      </footer>
    </main>
  );
}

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
