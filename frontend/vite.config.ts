/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { defineConfig, type Plugin } from "vite";

// The CMake step passes the project's version; a bare `vite` run is a development build.
const version = process.env.PEBBLIX_VERSION || "0.0.0-dev";
const define = { __PEBBLIX_VERSION__: JSON.stringify(version) };

const run = promisify(execFile);
const FIRST_SCREEN_SLOT = "<!--first-screen-->";

// The built page carries its first screen as markup drawn by the app's own components, so that
// it paints before the script has run; the script then hydrates it (main.tsx).
function firstScreen(): Plugin {
  return {
    name: "pebblix-first-screen",
    apply: "build",
    async transformIndexHtml(html) {
      if (!html.includes(FIRST_SCREEN_SLOT))
        throw new Error("index.html lost its first-screen slot");
      const script = fileURLToPath(new URL("scripts/first-screen.mjs", import.meta.url));
      const { stdout } = await run(process.execPath, [script, version], {
        maxBuffer: 1 << 26,
      });
      return html.replace(FIRST_SCREEN_SLOT, () => stdout);
    },
  };
}

export default defineConfig({
  plugins: [react(), firstScreen()],
  define,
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
