// A work in the frame opens no connection and looks up no name: links that ask the engine to
// connect, resolve or fetch ahead of time (preconnect, dns-prefetch, prefetch, preload, modulepreload)
// reach no listener on 127.0.0.1, nor do the requests its policy refuses.
import { listen } from "../listener.mjs";
import { mkdir, writeFile } from "node:fs/promises";

export default async function (h) {
  const { seen, port, net, close } = await listen();
  try {
    const dir = h.file("Pebblix", "e2e-ahead");
    await mkdir(dir, { recursive: true });
    await writeFile(
      `${dir}/index.html`,
      `<!doctype html><html><head>
<link rel=preconnect href="${net}"><link rel=preconnect href="${net}" crossorigin>
<link rel=dns-prefetch href="${net}"><link rel=prefetch href="${net}/prefetch">
<link rel=preload as=image href="${net}/preload"><link rel=modulepreload href="${net}/module.js">
</head><body><p>ahead</p>
<script>parent.postMessage("ahead-loaded", "*")</script></body></html>`,
    );
    const b = await h.launch();
    // The frame goes only to the work the app page says it shows.
    h.assert((await h.invoke("set_shown_work", { folder: dir })).ok, "the work shown");
    const loaded = await b.executeAsync((page, done) => {
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.src = window.__PEBBLIX__.convertFileSrc(`${page}/index.html`);
      const timer = setTimeout(() => done(false), 8000);
      window.addEventListener("message", (e) => {
        if (e.source === f.contentWindow && e.data === "ahead-loaded") {
          clearTimeout(timer);
          done(true);
        }
      });
      document.body.appendChild(f);
    }, dir);
    h.assert(loaded, "the work runs in its frame");
    // Connections ahead of time are made in the background: give them time to happen.
    await new Promise((r) => setTimeout(r, 2500));
    h.assertEqual(seen, [], "nothing reached the listener");
  } finally {
    close();
  }
}
