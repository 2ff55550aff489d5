// The canvas chunk, loaded on demand (`import("../canvas")`): the canvas stores, the renderer
// with its library, and the view over them.
export * from "./store";
export * from "./render";
export { CanvasView } from "./view";
