// Prints the markup the built page carries before its script (src/shell/firstScreen.tsx). Run by
// the build in a process of its own: the page's controllers expect a window, which this one
// lends them through jsdom while the components render.
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";
import { createServer } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const dom = new JSDOM("<!doctype html><html><body></body></html>", {
  url: "http://localhost/",
});
for (const name of ["window", "document", "navigator", "localStorage"]) {
  Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true });
}
const server = await createServer({
  root,
  configFile: false,
  define: { __PEBBLIX_VERSION__: JSON.stringify(process.argv[2] || "0.0.0-dev") },
  logLevel: "error",
  appType: "custom",
  server: { middlewareMode: true, hmr: false, ws: false },
});
try {
  const { firstScreenHtml } = await server.ssrLoadModule("/src/shell/firstScreen.tsx");
  process.stdout.write(firstScreenHtml());
} finally {
  await server.close();
  dom.window.close();
}
