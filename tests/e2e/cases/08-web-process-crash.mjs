// When the page's web process dies, the shell loads the page again (a dead page could never
// answer close_request, and the window could not be closed). The driver drops its session on a
// crash, so the reload is seen in the program's output.
export default async function (h) {
  await h.launch();
  const loads = () => h.log.join("").split("→ page loaded").length - 1;
  await h.waitFor(async () => loads() === 1, 5000, "the first page load");
  const web = await h.homePids((exe) => exe.endsWith("/WebKitWebProcess"));
  h.assert(web.length > 0, "a web process runs");
  for (const pid of web) process.kill(pid, "SIGKILL");
  await h.waitFor(async () => loads() === 2, 15000, "the page to load again");
  h.assert(h.log.join("").includes("reloading the page"), "the reload is logged");
  h.assert((await h.programPids()).length > 0, "the program still runs");
  await h.endSession();
}
