// 200 mounted screens watching the UI store through selectors against the same screens fed by
// one shared React context holding the whole state: renders per 1,000 toast and tab actions.
import { createContext, useContext } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { activeScene, useUi, type UiState } from "../../ui/src/ui";

const SCREENS = 200;
let renders = 0;

// The screens watch ten slices of the store, twenty screens each.
const SLICES: ((s: UiState) => unknown)[] = [
  (s) => s.toasts.current?.text ?? null,
  activeScene,
  (s) => s.panes.generate.sidebar,
  (s) => s.layout.perRow,
  (s) => s.chatId,
  (s) => s.panel,
  (s) => s.inspecting,
  (s) => s.reveal,
  (s) => s.fileDrag,
  (s) => s.likedAt,
];
const pick = (i: number) => SLICES[i % SLICES.length]!;

function Selecting({ i }: { i: number }) {
  const v = useUi(pick(i));
  renders += 1;
  return <span>{String(v)}</span>;
}

const Whole = createContext<UiState | null>(null);
function FromContext({ i }: { i: number }) {
  const s = useContext(Whole)!;
  renders += 1;
  return <span>{String(pick(i)(s))}</span>;
}
function Provider() {
  const s = useUi();
  return (
    <Whole.Provider value={s}>
      {Array.from({ length: SCREENS }, (_, i) => (
        <FromContext key={i} i={i} />
      ))}
    </Whole.Provider>
  );
}

window.bench = async (variant) => {
  useUi.getState().open("prj_1");
  useUi.getState().syncTabs("prj_1", Array.from({ length: 10 }, (_, i) => "scn_" + i));
  const root = createRoot(document.getElementById("root")!);
  flushSync(() => root.render(variant === "selectors" ? <>{Array.from({ length: SCREENS }, (_, i) => <Selecting key={i} i={i} />)}</> : <Provider />));
  renders = 0;
  const started = performance.now();
  for (let n = 0; n < 1000; n++) {
    flushSync(() => {
      if (n % 2 === 0) useUi.getState().say("Saved " + n);
      else useUi.getState().openScene("scn_" + (n % 10));
    });
  }
  return { actions: 1000, "renders per 1,000 actions": renders, ms: Math.round(performance.now() - started) };
};
