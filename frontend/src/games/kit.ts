import type { Locale } from "../i18n";

/** The locales a game's own text table covers; Thai borrows another column. */
export const GAME_LOCALES = ["zh-CN", "zh-TW", "en", "ja", "ko"] as const;
export type GameLocale = (typeof GAME_LOCALES)[number];

export type GameTexts<K extends string> = Readonly<Record<GameLocale, Readonly<Record<K, string>>>>;

/** The column a page is written in: its own locale, else `fallback`'s chain. */
export function gameLocale(locale: Locale, fallback: "en" | "zh-CN" = "en"): GameLocale {
  return (GAME_LOCALES as readonly string[]).includes(locale) ? (locale as GameLocale) : fallback;
}

/** Entries left empty in a column fall through to en, then zh-CN (the reading game: zh-CN). */
export function pickTexts<K extends string>(
  table: GameTexts<K>,
  locale: Locale,
  fallback: "en" | "zh-CN" = "en",
): Record<K, string> {
  const chain: GameLocale[] = [gameLocale(locale, fallback), fallback, "zh-CN"];
  const out = {} as Record<K, string>;
  for (const key of Object.keys(table["zh-CN"]) as K[]) {
    out[key] = chain.map((l) => table[l][key]).find((s) => s) ?? "";
  }
  return out;
}

export function htmlLang(locale: Locale): string {
  if (locale === "zh-CN") return "zh";
  if (locale === "zh-TW") return "zh-Hant";
  return locale;
}

export function escapeHtml(s: string): string {
  return s
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/**
 * A value as a script literal that cannot end the script element or open a comment in it,
 * whatever the texts hold.
 */
export function scriptLiteral(value: unknown): string {
  return JSON.stringify(value)
    .replace(/</g, "\\u003c")
    .replace(/\u2028/g, "\\u2028")
    .replace(/\u2029/g, "\\u2029");
}

// The system's CJK face for the page's language, ahead of the generic family, so Han
// characters take the locale's own glyph forms; the simplified face serves the rest.
function cjkFace(locale: Locale): string {
  if (locale === "zh-TW") return '"Noto Sans CJK TC"';
  if (locale === "ja") return '"Noto Sans CJK JP"';
  if (locale === "ko") return '"Noto Sans CJK KR"';
  return '"Noto Sans CJK SC"';
}

/** The emoji blocks that the colour face draws; equal to the range in shell/theme.css. */
export const EMOJI_RANGE =
  "U+200D, U+231A-231B, U+23E9-23F3, U+23F8-23FA, U+25AA-25AB, U+25B6, U+25C0, U+25FB-25FE, " +
  "U+2600-27BF, U+2934-2935, U+2B05-2B07, U+2B1B-2B1C, U+2B50, U+2B55, U+FE0F, U+1F000-1FAFF, " +
  "U+E0020-E007F";

// A named CJK face has monochrome glyphs for some emoji and the first named family with a glyph
// wins, so the colour face leads the stack, limited to the emoji blocks. A local face loads
// nothing from outside the page.
const EMOJI_FACE = `@font-face{font-family:"Pebblix Emoji";src:local("Noto Color Emoji");unicode-range:${EMOJI_RANGE}}`;

export function fontStack(locale: Locale, extra: string[] = []): string {
  return [
    '"Pebblix Emoji"',
    "system-ui",
    "-apple-system",
    '"Segoe UI"',
    "Roboto",
    ...extra,
    cjkFace(locale),
    '"Noto Sans CJK SC"',
    "sans-serif",
  ]
    .filter((f, i, all) => all.indexOf(f) === i)
    .join(", ");
}

/** The colours every game draws with. */
export const PALETTE = {
  accent: "#FF8C5A",
  accentHover: "#EE7B49",
  tint: "#FFE8DD",
  right: "#7BCF8F",
  wrong: "#F58A8A",
} as const;

/** The look every game shares; a game adds its own rules after it. */
function baseStyle(opts: { font: string; cardPadding?: number; cardWidth: number }): string {
  return `${EMOJI_FACE}
*{box-sizing:border-box}
html,body{margin:0}
body{font-family:${opts.font};color:#5C4B3B;background:linear-gradient(160deg,#FFF7EB,#FFE8DD);min-height:100vh;display:flex;align-items:center;justify-content:center;padding:16px}
.card{background:#fff;border-radius:20px;box-shadow:0 4px 14px rgba(0,0,0,.08);padding:${opts.cardPadding ?? 22}px;text-align:center;width:100%;max-width:${opts.cardWidth}px}
h1{font-size:26px;margin:0 0 4px}
.sub{font-size:14px;opacity:.7;margin:0 0 14px}
.stats{display:flex;justify-content:space-around;gap:8px;margin:0 0 12px}
.stat{display:flex;flex-direction:column;align-items:center;font-size:13px}
.stat b{color:${PALETTE.accent};font-size:20px}
.btn{background:${PALETTE.accent};color:#fff;font-weight:bold;border:0;border-radius:16px;padding:10px 22px;font-size:17px;cursor:pointer;font-family:inherit}
.btn:hover{background:${PALETTE.accentHover}}
button:focus-visible{outline:3px solid ${PALETTE.accentHover};outline-offset:3px}
.hidden{display:none!important}
.burst{position:fixed;top:-20px;font-size:22px;pointer-events:none;z-index:9;animation-name:fall;animation-timing-function:linear;animation-fill-mode:both}
@keyframes fall{to{transform:translateY(calc(110vh + 20px)) rotate(360deg);opacity:0}}
@keyframes pop{0%{transform:scale(.5);opacity:0}60%{transform:scale(1.15);opacity:1}100%{transform:scale(1)}}
.pop{animation:pop .35s}`;
}

export interface BurstLook {
  emoji: readonly string[];
  /** Fall time in seconds. */
  fall: number;
  /** Milliseconds after which a piece is removed. */
  removeAfter: number;
  /** Pieces when a call names no count. */
  pieces: number;
}

/**
 * The page-side helpers every game uses: `rnd`, `shuffle`, guarded storage, a stored count
 * and the confetti `burst`. Written as page script; it reads no clock and draws nothing until
 * called.
 */
function runtimeScript(look: BurstLook): string {
  return `var EMOJI=${scriptLiteral(look.emoji)};
function rnd(a,b){return Math.floor(Math.random()*(b-a+1))+a}
function shuffle(arr){for(var i=arr.length-1;i>0;i--){var j=rnd(0,i);var t=arr[i];arr[i]=arr[j];arr[j]=t}return arr}
function load(key){try{return localStorage.getItem(key)}catch(e){return null}}
function save(key,value){try{localStorage.setItem(key,value)}catch(e){}}
function loadCount(key){var v=load(key);if(typeof v!=="string"||!/^\\s*\\d+\\s*$/.test(v))return null;var n=parseInt(v,10);return isFinite(n)?n:null}
function $(id){return document.getElementById(id)}
function restart(el,cls){el.classList.remove(cls);void el.offsetWidth;el.classList.add(cls)}
function burst(n){if(n===undefined)n=${look.pieces};for(var i=0;i<n;i++){var p=document.createElement("div");p.className="burst";p.textContent=EMOJI[rnd(0,EMOJI.length-1)];p.style.left=rnd(0,100)+"%";p.style.animationDuration="${look.fall}s";p.style.animationDelay=(rnd(0,40)/100)+"s";document.body.appendChild(p);(function(el){setTimeout(function(){if(el.parentNode)el.parentNode.removeChild(el)},${look.removeAfter})})(p)}}
`;
}

interface PageParts {
  locale: Locale;
  title: string;
  style: string;
  /** Markup of the body, already escaped. */
  body: string;
  script: string;
}

/** One complete document: one style block, the markup, one script as the body's last child. */
function gamePage(p: PageParts): string {
  return `<!DOCTYPE html>
<html lang="${htmlLang(p.locale)}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>${escapeHtml(p.title)}</title>
<style>
${p.style}
</style>
</head>
<body>
${p.body}
<script>
(function(){"use strict";
${p.script}
})();
</script>
</body>
</html>
`;
}

/** The confetti every game throws; a game may add its own piece. */
export const BURST_EMOJI = ["🎉", "⭐", "🌟", "✨", "🎊", "🧡"] as const;

/** One figure of a game's score line, by its id `stat-<id>`. */
export function statBox(id: string, label: string, value = ""): string {
  return `<div class="stat"><span>${escapeHtml(label)}</span><b id="stat-${id}">${value}</b></div>`;
}

export interface TemplateParts {
  locale: Locale;
  /** The chosen texts: the page's title and heading are `title`, the line under it `sub`. */
  texts: Readonly<Record<"title" | "sub", string>> & Readonly<Record<string, string>>;
  /** The page's font stack; the locale's own by default. */
  font?: string;
  cardWidth: number;
  cardPadding?: number;
  /** The game's own rules, after the shared look. */
  style: string;
  /** Markup of the card below the heading and its line, already escaped. */
  body: string;
  /** Values the game's script reads, each as `var NAME=…;` after `T` (the texts). */
  data?: Readonly<Record<string, unknown>>;
  /** The confetti; its pieces are BURST_EMOJI unless the game names its own. */
  burst: Omit<BurstLook, "emoji"> & { emoji?: readonly string[] };
  script: string;
}

/** A built-in game: the shared card with its heading, the texts and data, the runtime, the game. */
export function templatePage(p: TemplateParts): string {
  const vars = Object.entries({ T: p.texts, ...p.data })
    .map(([name, value]) => `var ${name}=${scriptLiteral(value)};\n`)
    .join("");
  return gamePage({
    locale: p.locale,
    title: p.texts.title,
    style:
      baseStyle({
        font: p.font ?? fontStack(p.locale),
        cardPadding: p.cardPadding,
        cardWidth: p.cardWidth,
      }) + p.style,
    body: `<main class="card">
<h1>${escapeHtml(p.texts.title)}</h1>
<p class="sub">${escapeHtml(p.texts.sub)}</p>
${p.body}
</main>`,
    script: vars + runtimeScript({ emoji: BURST_EMOJI, ...p.burst }) + p.script,
  });
}
