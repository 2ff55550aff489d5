// The page's start to the sign-in screen's first paint, then a password sign-in on the mock to
// home's first paint with 200 film cards (their pictures loaded). It leaves the markup and the
// style sheet it painted for signin_static.html, the reference: the same markup and pictures as a
// static page.
import { ready } from "./signin_start";
import { createRoot } from "react-dom/client";
import "../../ui/src/shell/main.css";
import { film } from "../../ui/src/mock/data";
import { followAccount } from "../../ui/src/shell/account";
import { Gate } from "../../ui/src/shell/Gate";
import { installTokens } from "../../ui/src/ui";

const frame = () => new Promise<number>((done) => requestAnimationFrame(done));
/** The time of the first paint with `shown` true: the frame after the one that drew it. */
async function painted(shown: () => boolean): Promise<number> {
  while (!shown()) await frame();
  await frame();
  await frame();
  return performance.now();
}
const pictures = () => [...document.images].every((i) => i.complete);
const type = (el: HTMLInputElement, value: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const sheet = () =>
  [...document.styleSheets]
    .map((s) => {
      try {
        return [...s.cssRules].map((r) => r.cssText).join("\n");
      } catch {
        return "";
      }
    })
    .join("\n");

async function run() {
  installTokens();
  await ready;
  const core = window.__mock!.core;
  const covers = core.films[0]!.cover;
  core.films = Array.from({ length: 200 }, (_, i) =>
    film(`prj_${String(i).padStart(32, "0")}`, `Film ${i + 1}`, `2026-11-${String(1 + (i % 28)).padStart(2, "0")} 09:00:00`, {
      scenes: 1 + (i % 12),
      cover: covers.slice(0, 1 + (i % 3)),
    }),
  );
  core.account.phase = "signed_out";
  void followAccount();
  const root = document.getElementById("root")!;
  createRoot(root).render(<Gate />);
  const signIn = await painted(() => document.querySelector("main[data-screen=sign-in]") !== null);
  const signInMarkup = root.innerHTML;

  (document.querySelector(".sign-in-view button.link") as HTMLButtonElement).click();
  await frame();
  type(document.querySelector("input[type=email]")!, "ada.park@example.com");
  type(document.querySelector("input[type=password]")!, "secret");
  await frame();
  const pressed = performance.now();
  (document.querySelector("form.sign-in-form button[type=submit]") as HTMLButtonElement).click();
  const home = await painted(
    () => document.querySelector("main[data-screen=home]")?.getAttribute("data-loaded") === "yes" && document.querySelector(".card") !== null && pictures(),
  );
  localStorage.setItem("bench-signin", JSON.stringify({ css: sheet(), signIn: signInMarkup, home: root.innerHTML }));
  return {
    "start to sign-in paint ms": Math.round(signIn),
    "sign-in to home paint ms": Math.round(home - pressed),
    "cards painted": document.querySelectorAll(".card").length,
  };
}

const result = run();
window.bench = () => result;
