// The canvas view, shown in the film window's canvas slot.
export { CanvasView } from "./CanvasView";
export * as layout from "./layout";
