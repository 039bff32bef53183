/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The CMake step passes the project's version; a bare `vite` run is a development build.
const version = process.env.PEBBLIX_VERSION || "0.0.0-dev";

export default defineConfig({
  plugins: [react()],
  define: {
    __PEBBLIX_VERSION__: JSON.stringify(version),
  },
  // The program embeds exactly the page, one script and one style sheet.
  publicDir: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        // The one style sheet is named after the page like the script.
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The machine is shared with builds: a slow first render is not a failure.
    testTimeout: 20_000,
  },
});
