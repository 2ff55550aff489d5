// The canvas chunk, loaded on demand (`import("../canvas")`): the canvas stores and the
// renderer with its library.
export * from "./store";
export * from "./render";
