// Prints the built-in game pages of one locale as JSON ({card key: html}), for the tests of the
// real window, which cannot load the front end's TypeScript themselves.
import { fileURLToPath } from "node:url";
import { createServer } from "vite";

const locale = process.argv[2] || "en";
const root = fileURLToPath(new URL("..", import.meta.url));
const server = await createServer({
  root,
  logLevel: "error",
  appType: "custom",
  server: { middlewareMode: true, hmr: false },
});
try {
  const { GAME_TEMPLATES } = await server.ssrLoadModule("/src/games/pages.ts");
  const pages = Object.fromEntries(
    Object.entries(GAME_TEMPLATES).map(([key, game]) => [key, game.page(locale)]),
  );
  process.stdout.write(JSON.stringify(pages));
} finally {
  await server.close();
}
