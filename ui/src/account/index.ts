// The account on the page: the sign-in screen, the account button and menu, signing out, the
// bring-in question, the sync status with the save line, and the generation gate.
export { SignInScreen } from "./SignIn";
export { AccountButton, Face } from "./AccountButton";
export { SaveLine } from "./SaveLine";
export { signOut, startSignIn } from "./actions";
export { askAtStartOnce, askToBringIn, bringTitle, forgetStartQuestion } from "./bring";
export { filmSaved, followSync, generationGate, pokeOnFocus, useGenerationGate, useSync } from "./sync";
export type { GenerationGate, SaveState, SyncStatus } from "./texts";
