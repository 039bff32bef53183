import { BLUSH, GOLD, INK, MascotPaints, RIM, STAR_RIM } from "../shell/Mascot";
import type { Mood } from "./stageLogic";

export interface EyeOffset {
  dx: number;
  dy: number;
}

function Eyes({ mood, offset }: { mood: Mood; offset: EyeOffset }) {
  if (mood === "wink") {
    // No offset of its own; the pointer still moves it with every other pair of eyes.
    return (
      <g className="eyes" fill={INK}>
        <path
          d="M44 57 Q50 53 56 57"
          fill="none"
          stroke={INK}
          strokeWidth="2.8"
          strokeLinecap="round"
        />
        <circle cx="74" cy="56" r="3.4" />
        <circle cx="72.5" cy="54.5" r="1.2" fill="#fff" />
      </g>
    );
  }
  const wonder = mood === "wonder";
  return (
    <g
      className={wonder ? "eyes" : "eyes idle-blink"}
      fill={INK}
      style={{ translate: `${offset.dx}px ${offset.dy}px` }}
    >
      <circle cx="50" cy="56" r={wonder ? 5 : 3.5} />
      <circle cx="74" cy="56" r={wonder ? 4.7 : 3.3} />
      <circle cx={wonder ? 48 : 48.5} cy={wonder ? 54 : 54.5} r={wonder ? 1.6 : 1.2} fill="#fff" />
      <circle cx="72.5" cy={wonder ? 54.5 : 54.7} r={wonder ? 1.5 : 1.1} fill="#fff" />
    </g>
  );
}

/** The welcome's mascot, peeking in from the left edge. */
export function PeekingKibo({
  size = 140,
  mood = "smile",
  eyeOffset = { dx: 0, dy: 0 },
  celebrating = false,
}: {
  size?: number;
  mood?: Mood;
  eyeOffset?: EyeOffset;
  celebrating?: boolean;
}) {
  const wonder = mood === "wonder";
  const cls = `peeking-kibo mood-${mood}${celebrating ? " is-celebrating" : ""}`;
  return (
    <svg className={cls} width={size} height={size * 1.1} viewBox="0 0 140 154" aria-hidden="true">
      <MascotPaints
        id="peek"
        body={{ cx: "50%", cy: "30%", r: "60%" }}
        shine={{ cx: "40%", cy: "22%", r: "28%" }}
      />
      <g transform="translate(0 10)">
        <ellipse
          cx="50"
          cy="56"
          rx="48"
          ry="45"
          fill="url(#peek-body)"
          stroke={RIM}
          strokeWidth="1.5"
        />
        <ellipse cx="36" cy="32" rx="26" ry="14" fill="url(#peek-shine)" />
        <Eyes mood={mood} offset={eyeOffset} />
        {wonder ? (
          <ellipse cx="62" cy="73" rx="3" ry="2.5" fill={INK} />
        ) : (
          <path
            d="M55 70 Q62 75.5 70 69.5"
            fill="none"
            stroke={INK}
            strokeWidth="2.4"
            strokeLinecap="round"
          />
        )}
        <ellipse cx="40" cy="66" rx="5.8" ry="3.4" fill={BLUSH} opacity={wonder ? 0.7 : 0.5} />
        <ellipse cx="84" cy="66" rx="6.4" ry="3.6" fill={BLUSH} opacity={wonder ? 0.75 : 0.55} />
        <path
          d="M97 14 L99.5 20 L106 20.5 L101 24.5 L102.5 31 L97 27.5 L91.5 31 L93 24.5 L88 20.5 L94.5 20 Z"
          fill="url(#peek-star)"
          stroke={STAR_RIM}
          strokeWidth="1"
          strokeLinejoin="round"
        />
        <circle cx="97" cy="22.5" r="14" fill={GOLD} opacity="0.18" />
        <ellipse
          cx="6"
          cy="78"
          rx="8"
          ry="5"
          fill="url(#peek-body)"
          stroke={RIM}
          strokeWidth="1.3"
        />
        <circle cx="3" cy="76" r="1.4" fill={BLUSH} opacity="0.4" />
      </g>
    </svg>
  );
}
