// A listener on 127.0.0.1 that records every connection and request, for the cases that check a
// work reaches no network.
import http from "node:http";

export async function listen() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    res.end();
  });
  server.on("connection", () => seen.push("connection"));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  return {
    seen,
    port,
    net: `http://127.0.0.1:${port}`,
    close: () => server.close(),
  };
}
