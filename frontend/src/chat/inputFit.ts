/**
 * The chat input's height for its text (an empty field is as tall as its placeholder), measured
 * in its twin out of the flow so that measuring lays out nothing else. Self-contained: the
 * page's pre-paint script runs it as text before the first paint.
 */
export function inputFit(
  el: HTMLTextAreaElement,
  twin: HTMLTextAreaElement,
): { height: string; overflow: "auto" | "hidden" } {
  const minPx = 28;
  const maxPx = 160;
  // Written only when they change: every write restyles the twin.
  const width = `${el.offsetWidth}px`;
  if (twin.style.width !== width) twin.style.width = width;
  if (twin.placeholder !== el.placeholder) twin.placeholder = el.placeholder;
  twin.value = el.value;
  // The content and its padding, and the border around them.
  const needed = twin.scrollHeight + twin.offsetHeight - twin.clientHeight;
  return {
    height: `${Math.min(maxPx, Math.max(minPx, needed))}px`,
    overflow: needed > maxPx ? "auto" : "hidden",
  };
}
