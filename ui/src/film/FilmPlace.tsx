// The film window as the app root shows it, inside the drags it owns: its own chunk, so the
// sign-in screen and home load neither it nor the drag library.
import { DragRoot } from "./dnd";
import { FilmWindow } from "./FilmWindow";

export function FilmPlace({ name }: { name: string }) {
  return (
    <DragRoot>
      <FilmWindow name={name} />
    </DragRoot>
  );
}
