/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { chunkOf } from "./scripts/chunks";
import { preloadMain } from "./scripts/preload";

// This folder: chunks are decided on paths relative to it.
const root = decodeURIComponent(new URL(".", import.meta.url).pathname);

// Relative asset addresses: the shell serves the page from its own scheme, not from a web root.
export default defineConfig({
  base: "./",
  plugins: [react(), preloadMain()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: "es2022",
    // The page is read from the program's own file table, never over a network: the main chunk
    // (React, radix and the film's views) is past Vite's 500 kB web default by design.
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: {
        entryFileNames: "assets/entry-[hash].js",
        // The mock's sample pictures keep their content-hash names, as a film folder's do.
        assetFileNames: (a) => (/^[0-9a-f]{64}\.jpg$/.test(a.names?.[0] ?? "") ? "images/[name][extname]" : "assets/[name]-[hash][extname]"),
        // The entry: the command layer, the view state, the file dialogs and the loader of the rest;
        // the UI framework with the store and the design tokens; the mock on its own.
        manualChunks: (id, meta) => chunkOf(root, id, (m) => meta.getModuleInfo(m)),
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
