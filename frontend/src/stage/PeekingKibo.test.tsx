import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { PeekingKibo } from "./PeekingKibo";

afterEach(cleanup);

describe("the peeking mascot", () => {
  it.each([
    ["smile", "eyes idle-blink", "1px -2px"],
    ["wonder", "eyes", "1px -2px"],
    ["wink", "eyes", ""],
  ] as const)("mood %s: eye group %j shifted by %j", (mood, cls, shift) => {
    const { container } = render(<PeekingKibo mood={mood} eyeOffset={{ dx: 1, dy: -2 }} />);
    const eyes = container.querySelectorAll<SVGElement>(".eyes");
    expect(eyes).toHaveLength(1);
    expect(eyes[0].getAttribute("class")).toBe(cls);
    expect(eyes[0].style.translate).toBe(shift);
    expect(container.querySelector("svg")!.getAttribute("class")).toBe(`peeking-kibo mood-${mood}`);
  });
});
