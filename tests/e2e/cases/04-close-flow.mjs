// Closing the window goes through close_request (the window stays until the page decides); with
// no turn running the page answers with force_close and the program ends.
export default async function (h) {
  const b = await h.launch();
  // The program may end before the driver has its answer: the exit is what counts.
  await b.execute(() => window.__PEBBLIX__.window.close()).catch(() => {});
  await h.waitForExit(10000);
}
