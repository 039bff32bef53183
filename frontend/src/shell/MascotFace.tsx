/** The mascot's face with its star: the brand mark of the title bar. */
export function MascotFace(props: { size?: number; className?: string }) {
  const size = props.size ?? 40;
  return (
    <svg
      className={props.className}
      width={size}
      height={size}
      viewBox="0 0 48 48"
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <radialGradient id="mascot-body" cx="50%" cy="30%" r="65%">
          <stop offset="0%" stopColor="#FFFCF8" />
          <stop offset="100%" stopColor="#F0E5D2" />
        </radialGradient>
        <radialGradient id="mascot-shine" cx="50%" cy="50%" r="50%">
          <stop offset="0%" stopColor="#FFFFFF" stopOpacity="0.95" />
          <stop offset="100%" stopColor="#FFFFFF" stopOpacity="0" />
        </radialGradient>
        <linearGradient id="mascot-star" x1="0%" y1="0%" x2="100%" y2="100%">
          <stop offset="0%" stopColor="#FFD66B" />
          <stop offset="100%" stopColor="#FF8C5A" />
        </linearGradient>
      </defs>
      <ellipse cx="22" cy="26" rx="18" ry="16.5" fill="url(#mascot-body)" stroke="#E5DAC4" />
      <ellipse cx="17" cy="17" rx="9" ry="5" fill="url(#mascot-shine)" />
      <g fill="none" stroke="#2B2342" strokeLinecap="round">
        <path d="M14 23.5C14.7 24.5 15.9 24.5 16.6 23.5" strokeWidth="2.2" />
        <path d="M27.4 23.5C28.1 24.4 29.3 24.4 30 23.5" strokeWidth="2.1" />
        <path d="M19.5 29.5C20.5 30.9 23.5 30.9 24.5 29.3" strokeWidth="1.6" />
      </g>
      <ellipse cx="12" cy="28" rx="2.5" ry="1.6" fill="#FFAE8C" opacity="0.5" />
      <ellipse cx="32" cy="28" rx="2.8" ry="1.7" fill="#FFAE8C" opacity="0.5" />
      <circle cx="40" cy="9.5" r="5.5" fill="#FFD66B" opacity="0.2" />
      <path
        d="M40 6 L41 8.5 L43.5 8.8 L41.5 10.5 L42 13 L40 11.7 L38 13 L38.5 10.5 L36.5 8.8 L39 8.5 Z"
        fill="url(#mascot-star)"
        stroke="#D24A2C"
        strokeWidth="0.5"
        strokeLinejoin="round"
      />
    </svg>
  );
}
