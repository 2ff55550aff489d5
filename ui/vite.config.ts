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
  },
  test: {
    environment: "happy-dom",
    pool: "threads",
    include: ["test/**/*.test.{ts,tsx}"],
    exclude: ["test/browser/**"],
  },
});
