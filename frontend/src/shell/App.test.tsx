import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bridge } from "../bridge/bridge";
import { createAppStore } from "../state/appState";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { App } from "./App";
import { APP_VERSION } from "./version";

let fake: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("pebblix.locale", "en");
  fake = installFakeBridge();
});
afterEach(cleanup);

describe("App", () => {
  it("draws the title bar with name and version, the layout and stores the locale", async () => {
    const { container } = render(<App store={createAppStore({ locale: "en" })} bridge={bridge} />);
    expect(container.querySelector(".titlebar .titlebar-name")?.textContent).toContain(
      "Pebblix Zuva",
    );
    expect(screen.getByText(`v${APP_VERSION}`).className).toBe("titlebar-version");
    expect(container.querySelector(".body > aside.chat")).not.toBeNull();
    expect(container.querySelector(".body > .pane-divider")).not.toBeNull();
    expect(container.querySelector(".body > main.stage")).not.toBeNull();
    expect(document.documentElement.lang).toBe("en");
    await act(flush);
    expect(fake.listenerCount("close_request")).toBe(1);
  });
});
