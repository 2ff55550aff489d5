import { IN_SHELL, backend } from "../commands";
import { flushOnLeave, loadView } from "../view";

// Outside the shell the mock back end starts loading at once.
if (!IN_SHELL) void backend();

async function start() {
  await loadView();
  flushOnLeave();
  const main = await import("../shell/main");
  main.start();
}
void start();
