#pragma once
// The script every page gets at document start: `window.quorvellaShell`.

#include <string_view>

namespace quorvella_app::platform {

// Commands go out as one JSON text ({"command", "args", "id"}, or {"shell", "args", "id"} for the
// shell's own dialogs and drag) through the script message handler "quorvella". Their answers
// come back with window events, in batches through `__quorvellaDeliver(events, answers)`, each
// answer [id, true, value] or [id, false, sentence]; payloads come as arguments, never as script.
// An id is unique to this page (a load of another page can't take an answer meant for this one).
// Raw-byte commands are POSTs to the page scheme.
inline constexpr std::string_view bridge_script = R"js(
(() => {
  if (window.quorvellaShell) return;
  const listeners = new Map();
  const waiting = new Map();
  const page = Math.random().toString(36).slice(2);
  let calls = 0;
  const text = (e) => (e && typeof e.message === 'string') ? e.message : String(e);
  const call = (message) => new Promise((resolve, reject) => {
    const id = page + '.' + (++calls);
    waiting.set(id, { resolve, reject });
    try {
      window.webkit.messageHandlers.quorvella.postMessage(JSON.stringify({ ...message, id }));
    } catch (e) {
      waiting.delete(id);
      reject(text(e));
    }
  });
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
    value: (batch, answers) => {
      for (const [event, payload] of batch) {
        for (const entry of [...(listeners.get(event) || [])]) {
          try { entry.callback(payload); } catch (e) { console.error(e); }
        }
      }
      for (const [id, ok, value] of answers || []) {
        const call = waiting.get(id);
        if (!call) continue;
        waiting.delete(id);
        ok ? call.resolve(value) : call.reject(value);
      }
    },
  });
  window.quorvellaShell = Object.freeze(shell);
})();
)js";

}  // namespace quorvella_app::platform
