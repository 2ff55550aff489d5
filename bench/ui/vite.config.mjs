// Builds the benchmark pages against the page's own sources and packages (run.mjs lends this
// folder the page's node_modules while it builds); the pages that start the page itself are built
// apart, with the page's own configuration.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "../../ui/node_modules/@vitejs/plugin-react/dist/index.js";

const here = fileURLToPath(new URL(".", import.meta.url));
const pages = ["event_storm", "home_cards", "decode", "selectors", "signin_static", "canvas_render", "film_window", "composer", "presence", "assistant_stream", "canvas_view", "video_viewer"];

export default (outDir) => ({
  configFile: false,
  root: here,
  base: "./",
  logLevel: "warn",
  plugins: [react()],
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    rollupOptions: { input: Object.fromEntries(pages.map((p) => [p, resolve(here, `${p}.html`)])) },
  },
});

/** The pages that run the page's own entry: its configuration, so their chunks are the page's. */
export const own = (outDir) => ({
  configFile: fileURLToPath(new URL("../../ui/vite.config.ts", import.meta.url)),
  root: here,
  logLevel: "warn",
  build: { outDir, emptyOutDir: false, rollupOptions: { input: { signin: resolve(here, "signin.html") } } },
});
