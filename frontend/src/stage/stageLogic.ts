import type { Bridge } from "../bridge/bridge";
import { nowSecs } from "../chat/chatSlice";
import type { Translator } from "../i18n";
import type { AppState, AppStore } from "../state/appState";
import type { Frame } from "./frame";
import { hasFrame } from "./frameSlice";

export type StageView = "busy" | "work" | "welcome";

export function stageView(s: Pick<AppState, "busy" | "frameAddress" | "frameHtml">): StageView {
  if (s.busy && !hasFrame(s)) return "busy";
  return hasFrame(s) ? "work" : "welcome";
}

export type Mood = "smile" | "wink" | "wonder";

/** The wink lasts exactly as long as the celebration. */
export function moodFor(busy: boolean, celebrating: boolean): Mood {
  if (celebrating) return "wink";
  return busy ? "wonder" : "smile";
}

export const EYE_MAX_PX = 2;

/** Where the welcome mascot looks: towards the pointer, centred at 65 % / 45 % of the window. */
export function eyeOffset(x: number, y: number, width: number, height: number) {
  const clamp = (v: number) => Math.max(-EYE_MAX_PX, Math.min(EYE_MAX_PX, v));
  return {
    dx: clamp(((x - 0.65 * width) / 300) * 2),
    dy: clamp(((y - 0.45 * height) / 300) * 2),
  };
}

/** Moves every mascot's eyes towards the pointer, at most once an animation frame. */
export function followPointer(target: Window = window): () => void {
  let pending: { dx: number; dy: number } | null = null;
  let frame = 0;
  const onMove = (e: PointerEvent) => {
    pending = eyeOffset(e.clientX, e.clientY, target.innerWidth, target.innerHeight);
    if (frame) return;
    frame = target.requestAnimationFrame(() => {
      frame = 0;
      if (!pending) return;
      // The translate property, not transform: the blink animates transform and would cancel it.
      const shift = `${pending.dx}px ${pending.dy}px`;
      for (const el of target.document.querySelectorAll<SVGElement>(".eyes")) {
        el.style.translate = shift;
      }
    });
  };
  target.addEventListener("pointermove", onMove);
  return () => {
    target.removeEventListener("pointermove", onMove);
    if (frame) target.cancelAnimationFrame(frame);
  };
}

export const CONFETTI_COLOURS = ["#FF6B47", "#2EC4A1", "#F5C518", "#FFAE8C", "#7DECCC", "#FF8C5A"];

export interface ConfettiPiece {
  x: number;
  y: number;
  colour: string;
  delayS: number;
  durationS: number;
  disc: boolean;
}

export function confettiPieces(random: () => number = Math.random): ConfettiPiece[] {
  return Array.from({ length: 24 }, (_, i) => {
    const angle = (i / 24) * 2 * Math.PI;
    const distance = 80 + random() * 60;
    return {
      x: Math.cos(angle) * distance,
      y: Math.sin(angle) * distance,
      colour: CONFETTI_COLOURS[i % 6],
      delayS: random() * 0.1,
      durationS: 0.9 + random() * 0.4,
      disc: i % 3 === 0,
    };
  });
}

/** The pill's text, before the activity phrase. */
export function pillText(t: Translator, elapsedMs: number, steps: number): string {
  const s = Math.round(elapsedMs / 1000);
  if (steps === 1) return t("busy_progress_one_step", { s });
  return steps > 0 ? t("busy_progress_steps", { s, n: steps }) : t("busy_progress_label", { s });
}

/**
 * The next ask starts a new work. The stored conversation stays; only the list shown gives way
 * to one greeting.
 */
export async function startNewProject(deps: {
  store: AppStore;
  bridge: Pick<Bridge, "invoke">;
  frame: Pick<Frame, "clearFrame">;
  getT: () => Translator;
  now?: () => number;
}): Promise<void> {
  try {
    await deps.bridge.invoke("new_project");
  } catch (e) {
    console.error("new_project failed", e);
    return;
  }
  deps.frame.clearFrame();
  deps.store.set({
    currentProjectDir: null,
    shownWork: null,
    chatMessages: [
      {
        role: "assistant",
        content: deps.getT()("new_project_welcome"),
        created_at: nowSecs((deps.now ?? Date.now)()),
      },
    ],
  });
}
