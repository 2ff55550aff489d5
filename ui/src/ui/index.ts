export { useUi, activeTab, activeScene, activeMedia, activeView, uiMode, modePanes, focusOn } from "./store";
export type { UiState, Toast, ToastAction, Layout, Panes, Mode, PictureRef, VideoMoment, AskedBatch, ComparedPicture } from "./store";
export { FILM_TAB, CLOSED_MAX, syncedTabs, tabView, canVideo } from "./tabs";
export type { Tab, Tabs, View } from "./tabs";
export * from "./tokens";
export { canvasGesture } from "./gesture";
