/** Copies a text inside a click; pages without the clipboard interface use a selected field. */
export async function copyText(
  text: string,
  nav: Navigator = navigator,
  doc: Document = document,
): Promise<boolean> {
  if (nav.clipboard?.writeText) {
    try {
      await nav.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
  const area = doc.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.cssText = "position:fixed;top:0;left:0;opacity:0";
  doc.body.appendChild(area);
  area.focus();
  area.select();
  try {
    return doc.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
