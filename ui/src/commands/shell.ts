import type { Backend, ShellBridge } from "./bridge";

/** The back end inside the shell: commands and "app-event" through its bridge. */
export function shellBackend(bridge: ShellBridge): Backend {
  return {
    invoke: (command, args) => bridge.invoke(command, args),
    invokeBytes: (command, body, headers) => bridge.invokeBytes(command, body, headers),
    listen: async (handler) => bridge.listen("app-event", handler),
  };
}
