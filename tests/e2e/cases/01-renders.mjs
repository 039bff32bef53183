// The page comes from the embedded assets and shows the title bar with the version.
import { readdir, readFile } from "node:fs/promises";
export default async function (h) {
  const b = await h.launch();
  const info = await b.execute(() => ({
    href: location.href,
    title: document.title,
    scripts: Array.from(document.scripts).map((s) => s.src),
    bridge: typeof window.__PEBBLIX__,
  }));
  h.assert(info.href.startsWith("pebblix://localhost/"), `page address ${info.href}`);
  h.assertEqual(info.title, "Pebblix Zuva", "page title");
  h.assert(
    info.scripts.some((s) => /^pebblix:\/\/localhost\/assets\/index-[\w-]+\.js$/.test(s)),
    `module script ${info.scripts}`,
  );
  h.assertEqual(info.bridge, "object", "the bridge global");
  // The page fades in; the text is there once it is visible.
  await h.waitFor(
    async () => (await b.$(".titlebar-version").getText()) === "v1.3.84",
    5000,
    "the version v1.3.84 in the title bar",
  );
  h.assert(await b.$(".titlebar-name").isDisplayed(), "product name shown");
  h.assert((await b.$$(".titlebar-controls .tb-btn")).length === 3, "three window buttons");

  // The window starts at 1280 x 800 and never gets smaller than 960 x 600.
  const first = await b.getWindowSize();
  h.assertEqual([first.width, first.height], [1280, 800], "window size at start");
  await b.setWindowSize(500, 400);
  await new Promise((r) => setTimeout(r, 300));
  const small = await b.getWindowSize();
  h.assert(
    small.width >= 960 && small.height >= 600,
    `minimum size held: ${JSON.stringify(small)}`,
  );

  // Without a GPU the web process paints on the CPU; with one it keeps WebKit's own choice, and
  // a choice in the environment is the user's.
  const gpu = (await readdir("/dev/dri").catch(() => [])).some((n) => n.startsWith("renderD"));
  const software = /^(1|true|t|yes|y)$/.test(process.env.LIBGL_ALWAYS_SOFTWARE ?? "");
  const preset = process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING;
  const web = await h.homePids((exe) => exe.endsWith("/WebKitWebProcess"));
  h.assert(web.length > 0, "a web process runs");
  const environ = (await readFile(`/proc/${web[0]}/environ`, "utf8")).split("\0");
  const painting = environ
    .find((e) => e.startsWith("WEBKIT_SKIA_ENABLE_CPU_RENDERING="))
    ?.slice("WEBKIT_SKIA_ENABLE_CPU_RENDERING=".length);
  h.assertEqual(
    painting,
    preset ?? (gpu && !software ? undefined : "1"),
    "the web process's painting",
  );
}
