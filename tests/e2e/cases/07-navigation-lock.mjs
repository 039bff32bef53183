// The main frame stays on the app whatever it is sent to; a new-window link leaves through the
// opener (a mail address goes to the system's handler, which this machine may lack).
export default async function (h) {
  const b = await h.launch();
  await b.execute(() => {
    const a = document.createElement("a");
    a.id = "e2e-link";
    a.href = "mailto:e2e@example.org";
    a.target = "_blank";
    a.textContent = "mail";
    a.style.cssText = "position:fixed;left:200px;top:300px;z-index:99999;font-size:30px";
    document.body.appendChild(a);
  });
  const at = await (await b.$("#e2e-link")).getLocation();
  await b.performActions([
    {
      type: "pointer",
      id: "mouse",
      parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", duration: 0, x: Math.round(at.x + 10), y: Math.round(at.y + 10), origin: "viewport" },
        { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 },
      ],
    },
  ]);
  await new Promise((r) => setTimeout(r, 1000));
  h.assert(!h.log.join("").includes("refused to open mailto"), "the mail address passes the filter");
  h.assertEqual(await b.execute(() => location.href), "pebblix://localhost/", "the link did not navigate");

  for (const target of ["file:///etc/hostname", "http://127.0.0.1:9/", "ftp://127.0.0.1:9/x",
                        "asset://localhost/%2Fetc%2Fhostname"]) {
    await b.execute((t) => { location.href = t; }, target);
    await new Promise((r) => setTimeout(r, 400));
    const href = await b.execute(() => location.href);
    h.assert(href.startsWith("pebblix://localhost/"), `still on the app after ${target}: ${href}`);
  }
  h.assert(await b.$(".titlebar").isExisting(), "the page is still there");
}
