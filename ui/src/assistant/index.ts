export { AssistantPanel, PANEL } from "./Panel";
export { focusComposer, setScreenSelection, currentScreen } from "./Composer";
export { chatName, screenSentence, chatsKey, messagesKey } from "./texts";
export type { Chat, Message, Screen } from "./texts";
