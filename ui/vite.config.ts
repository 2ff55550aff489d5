/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Relative asset addresses: the shell serves the page from its own scheme, not from a web root.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/entry-[hash].js",
        // The entry: the command layer, the view state, the file dialogs and the loader of the rest;
        // the UI framework with the store and the design tokens; the mock on its own.
        manualChunks(id) {
          if (/\/src\/(entry|view|files)\/|\/src\/commands\/(?!shell\.ts)|\/contract\/|vite\/(preload-helper|modulepreload-polyfill)/.test(id)) return "entry";
          if (/\/node_modules\/(react|react-dom|scheduler|zustand|use-sync-external-store)\//.test(id) || id.includes("/src/ui/")) return "store";
          if (id.includes("/src/mock/")) return "mock";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    pool: "threads",
    include: ["test/**/*.test.{ts,tsx}"],
    exclude: ["test/browser/**"],
  },
});
