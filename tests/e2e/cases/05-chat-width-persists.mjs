// A divider drag is stored in local storage and the width comes back after a restart.
export default async function (h) {
  let b = await h.launch();
  const divider = await b.$(".pane-divider");
  await h.waitFor(() => divider.isDisplayed(), 5000, "the divider");
  const body = await b.$(".body");
  const box = await body.getLocation();
  const size = await body.getSize();
  // Drag the divider to 50% of the body.
  const start = await divider.getLocation();
  const dsize = await divider.getSize();
  const from = { x: Math.round(start.x + dsize.width / 2), y: Math.round(start.y + 100) };
  const to = { x: Math.round(box.x + size.width * 0.5), y: from.y };
  await b.performActions([
    {
      type: "pointer",
      id: "mouse",
      parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", duration: 0, x: from.x, y: from.y, origin: "viewport" },
        { type: "pointerDown", button: 0 },
        { type: "pointerMove", duration: 100, x: to.x, y: to.y, origin: "viewport" },
        { type: "pointerUp", button: 0 },
      ],
    },
  ]);
  const stored = await b.execute(() => localStorage.getItem("pebblix.chatWidth"));
  h.assert(/^\d+\.\d%$/.test(stored || ""), `stored width ${stored}`);
  h.assert(
    stored !== "36.0%" && Math.abs(parseFloat(stored) - 50) < 2,
    `dragged to about 50%: ${stored}`,
  );

  // End the program the way the page does, then start it again in the same home.
  await h.invoke("force_close", {}).catch(() => {});
  await h.waitForExit(10000);
  await h.endSession();
  b = await h.launch();
  const width = await b.execute(() => ({
    stored: localStorage.getItem("pebblix.chatWidth"),
    style: document.querySelector(".body").style.getPropertyValue("--chat-width"),
  }));
  h.assertEqual(width.stored, stored, "the stored width after a restart");
  h.assertEqual(width.style, stored, "the chat pane uses it");
}
