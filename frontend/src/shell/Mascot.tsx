/** The mascot's ink, paints and faces: the title bar's brand, the busy view's thinker, the welcome's peeker. */
export const INK = "#2B2342";
const CREAM = "#FFFCF8";
const SHADE = "#F0E5D2";
export const RIM = "#E5DAC4";
export const BLUSH = "#FFAE8C";
export const GOLD = "#FFD66B";
const EMBER = "#FF8C5A";
export const STAR_RIM = "#D24A2C";

type Radial = { cx: string; cy: string; r: string };

/** The three paints of a drawing, as `<id>-body`, `<id>-shine` and `<id>-star`. */
export function MascotPaints(props: { id: string; body: Radial; shine: Radial }) {
  const { id } = props;
  return (
    <defs>
      <radialGradient id={`${id}-body`} {...props.body}>
        <stop offset="0%" stopColor={CREAM} />
        <stop offset="100%" stopColor={SHADE} />
      </radialGradient>
      <radialGradient id={`${id}-shine`} {...props.shine}>
        <stop offset="0%" stopColor="#FFFFFF" stopOpacity="0.95" />
        <stop offset="100%" stopColor="#FFFFFF" stopOpacity="0" />
      </radialGradient>
      <linearGradient id={`${id}-star`} x1="0%" y1="0%" x2="100%" y2="100%">
        <stop offset="0%" stopColor={GOLD} />
        <stop offset="100%" stopColor={EMBER} />
      </linearGradient>
    </defs>
  );
}

/**
 * The round face with closed, smiling eyes and its star, in a 48 × 48 view. With `thinking`
 * it is the busy view's mascot: labelled, its parts in groups that rock and twinkle, and three
 * thinking dots.
 */
export function MascotFace(props: { size?: number; className?: string; thinking?: string }) {
  const size = props.size ?? 40;
  const thinking = props.thinking !== undefined;
  const id = thinking ? "busy" : "mascot";
  const a11y = thinking
    ? { role: "img", "aria-label": props.thinking }
    : { "aria-hidden": true as const, focusable: "false" as const };
  return (
    <svg className={props.className} width={size} height={size} viewBox="0 0 48 48" {...a11y}>
      <MascotPaints
        id={id}
        body={{ cx: "50%", cy: "30%", r: "65%" }}
        shine={{ cx: "40%", cy: "25%", r: "30%" }}
      />
      <g className={thinking ? "busy-kibo-body" : undefined}>
        <ellipse cx="22" cy="26" rx="18" ry="16.5" fill={`url(#${id}-body)`} stroke={RIM} />
        <ellipse cx="17" cy="17" rx="9" ry="5" fill={`url(#${id}-shine)`} />
        <g fill="none" stroke={INK} strokeLinecap="round">
          <path d="M14 23.5C14.7 24.5 15.9 24.5 16.6 23.5" strokeWidth="2.2" />
          <path d="M27.4 23.5C28.1 24.4 29.3 24.4 30 23.5" strokeWidth="2.1" />
          <path d="M19.5 29.5C20.5 30.9 23.5 30.9 24.5 29.3" strokeWidth="1.6" />
        </g>
        <ellipse cx="12" cy="28" rx="2.5" ry="1.6" fill={BLUSH} opacity="0.5" />
        <ellipse cx="32" cy="28" rx="2.8" ry="1.7" fill={BLUSH} opacity="0.5" />
      </g>
      <g className={thinking ? "busy-kibo-star" : undefined}>
        <circle cx="40" cy="9.5" r="5.5" fill={GOLD} opacity="0.2" />
        <path
          d="M40 6 L41 8.5 L43.5 8.8 L41.5 10.5 L42 13 L40 11.7 L38 13 L38.5 10.5 L36.5 8.8 L39 8.5 Z"
          fill={`url(#${id}-star)`}
          stroke={STAR_RIM}
          strokeWidth="0.5"
          strokeLinejoin="round"
        />
      </g>
      {thinking ? (
        <g className="busy-kibo-thinking" fill={BLUSH}>
          <circle cx="8" cy="38" r="1.8" />
          <circle cx="13" cy="40" r="1.4" />
          <circle cx="17" cy="41" r="1" />
        </g>
      ) : null}
    </svg>
  );
}
