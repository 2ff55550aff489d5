import { createRoot } from "react-dom/client";
import { followMediaReady, installBrokenPictures } from "../media";
import { installTokens } from "../ui";
import { pokeOnFocus } from "../account";
import { followAccount } from "./account";
import { Gate } from "./Gate";
import { installGuards } from "./guards";
import { handleQuit } from "./quit";
import "./main.css";

/** The main chunk's start: the account, quitting, the page-wide guards, then the gate. */
export function start(): void {
  installTokens();
  void followAccount();
  pokeOnFocus();
  void handleQuit().catch((f) => console.warn("Couldn't listen for quitting:", f));
  installGuards();
  installBrokenPictures();
  void followMediaReady();
  createRoot(document.getElementById("root")!).render(<Gate />);
}
