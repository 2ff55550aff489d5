#pragma once
// The script every page gets at document start: `window.quorvellaShell`.

#include <string_view>

namespace quorvella_app::platform {

// Commands go out as one JSON text ({"command", "args"}, or {"shell", "args"} for the shell's own
// dialogs and drag) through the script message handler "quorvella" and come back as JSON text.
// Raw-byte commands are POSTs to the page scheme. Window events arrive in batches through
// `__quorvellaDeliver`, their payloads as an argument, never as script.
inline constexpr std::string_view bridge_script = R"js(
(() => {
  if (window.quorvellaShell) return;
  const listeners = new Map();
  const text = (e) => (e && typeof e.message === 'string') ? e.message : String(e);
  const call = async (message) => {
    let reply;
    try {
      reply = await window.webkit.messageHandlers.quorvella.postMessage(JSON.stringify(message));
    } catch (e) {
      throw text(e);
    }
    return JSON.parse(reply);
  };
  const listen = (event, callback) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    const entry = { callback };
    set.add(entry);
    return () => set.delete(entry);
  };
  const shell = {
    invoke: (command, args) => call({ command, args: args === undefined ? {} : args }),
    invokeBytes: async (command, bytes, headers) => {
      const res = await fetch('/command/' + encodeURIComponent(command),
                              { method: 'POST', body: bytes, headers: headers || {} });
      const body = await res.text();
      if (!res.ok) throw body;
      return JSON.parse(body);
    },
    listen,
    dialogs: {
      message: (options) => call({ shell: 'message', args: options }),
      open: (options) => call({ shell: 'open', args: options || {} }),
      save: (options) => call({ shell: 'save', args: options || {} }),
    },
    drag: () => call({ shell: 'drag', args: {} }).catch(() => null),
    onFileDrop: (callback) => listen('file-drop', callback),
  };
  Object.defineProperty(window, '__quorvellaDeliver', {
    value: (batch) => {
      for (const [event, payload] of batch) {
        for (const entry of [...(listeners.get(event) || [])]) {
          try { entry.callback(payload); } catch (e) { console.error(e); }
        }
      }
    },
  });
  window.quorvellaShell = Object.freeze(shell);
})();
)js";

}  // namespace quorvella_app::platform
