// The page comes from the embedded assets and shows the title bar with the version.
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
}
