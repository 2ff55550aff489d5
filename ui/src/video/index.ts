export { VideoTab } from "./VideoTab";
export type { Watching, VideoRecord, VideoRunRow } from "./VideoTab";
export { VideoViewer } from "./Viewer";
export { VideoComposer, makeVideo } from "./Composer";
