export { FilmWindow } from "./FilmWindow";
export { pageUndo, UndoStack, UNDO_MAX } from "./undo";
export type { UndoEntry } from "./undo";
export { DragRoot } from "./dnd";
