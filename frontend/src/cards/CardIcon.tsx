import type { IconShape, WelcomeCard } from "./welcomeCards";

function Shape({ shape }: { shape: IconShape }) {
  switch (shape.kind) {
    case "line":
      return <line x1={shape.x1} y1={shape.y1} x2={shape.x2} y2={shape.y2} />;
    case "polyline":
      return <polyline points={shape.points} />;
    case "rect":
      return (
        <rect x={shape.x} y={shape.y} width={shape.width} height={shape.height} rx={shape.rx} />
      );
    case "circle":
      return shape.filled ? (
        <circle cx={shape.cx} cy={shape.cy} r={shape.r} fill="currentColor" stroke="none" />
      ) : (
        <circle cx={shape.cx} cy={shape.cy} r={shape.r} />
      );
    case "path":
      return <path d={shape.d} />;
  }
}

/** A card's line drawing, in the current colour (the card sets its accent). */
export function CardIcon({ card, size = 40 }: { card: WelcomeCard; size?: number }) {
  return (
    <svg
      viewBox="0 0 36 36"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      strokeWidth={2.5}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {card.icon.map((shape, i) => (
        <Shape key={i} shape={shape} />
      ))}
    </svg>
  );
}
