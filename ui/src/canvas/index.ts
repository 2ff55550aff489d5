// The canvas chunk: loaded on demand (`import("../canvas")`), with its renderer library inside.
export * from "./store";
