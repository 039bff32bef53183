/** A character taught by the reading game: the character, its pinyin and a picture, if any. */
export interface Hanzi {
  char: string;
  pinyin: string;
  emoji: string;
}

/** Keyed by toneless pinyin; a digit tells apart two characters that share one. */
export const CHARACTERS: Readonly<Record<string, Hanzi>> = {
  yi: { char: "一", pinyin: "yī", emoji: "1️⃣" },
  er: { char: "二", pinyin: "èr", emoji: "2️⃣" },
  san: { char: "三", pinyin: "sān", emoji: "3️⃣" },
  si: { char: "四", pinyin: "sì", emoji: "4️⃣" },
  wu: { char: "五", pinyin: "wǔ", emoji: "5️⃣" },
  zhi: { char: "只", pinyin: "zhī", emoji: "" },
  yang: { char: "羊", pinyin: "yáng", emoji: "🐑" },
  da: { char: "大", pinyin: "dà", emoji: "🐘" },
  xiao: { char: "小", pinyin: "xiǎo", emoji: "🐜" },
  shang: { char: "上", pinyin: "shàng", emoji: "⬆️" },
  xia: { char: "下", pinyin: "xià", emoji: "⬇️" },
  shan: { char: "山", pinyin: "shān", emoji: "⛰️" },
  shui: { char: "水", pinyin: "shuǐ", emoji: "💧" },
  tian: { char: "天", pinyin: "tiān", emoji: "" },
  yun: { char: "云", pinyin: "yún", emoji: "☁️" },
  wo: { char: "我", pinyin: "wǒ", emoji: "🙋" },
  ni: { char: "你", pinyin: "nǐ", emoji: "👉" },
  ye: { char: "也", pinyin: "yě", emoji: "" },
  zou: { char: "走", pinyin: "zǒu", emoji: "🚶" },
  lai: { char: "来", pinyin: "lái", emoji: "" },
  qu: { char: "去", pinyin: "qù", emoji: "" },
  le: { char: "了", pinyin: "le", emoji: "" },
  ba: { char: "爸", pinyin: "bà", emoji: "👨" },
  ma: { char: "妈", pinyin: "mā", emoji: "👩" },
  jia: { char: "家", pinyin: "jiā", emoji: "🏠" },
  ai: { char: "爱", pinyin: "ài", emoji: "❤️" },
  de: { char: "的", pinyin: "de", emoji: "" },
  you: { char: "有", pinyin: "yǒu", emoji: "" },
  ren: { char: "人", pinyin: "rén", emoji: "🧍" },
  kou: { char: "口", pinyin: "kǒu", emoji: "👄" },
  ri: { char: "日", pinyin: "rì", emoji: "☀️" },
  yue: { char: "月", pinyin: "yuè", emoji: "🌙" },
  chu: { char: "出", pinyin: "chū", emoji: "" },
  bai: { char: "白", pinyin: "bái", emoji: "⬜" },
  li: { char: "里", pinyin: "lǐ", emoji: "" },
  niao: { char: "鸟", pinyin: "niǎo", emoji: "🐦" },
  fei: { char: "飞", pinyin: "fēi", emoji: "" },
  yu: { char: "鱼", pinyin: "yú", emoji: "🐟" },
  hua: { char: "花", pinyin: "huā", emoji: "🌸" },
  cao: { char: "草", pinyin: "cǎo", emoji: "🌿" },
  shu4: { char: "树", pinyin: "shù", emoji: "🌳" },
  hong: { char: "红", pinyin: "hóng", emoji: "🔴" },
  feng: { char: "风", pinyin: "fēng", emoji: "💨" },
  yu3: { char: "雨", pinyin: "yǔ", emoji: "🌧️" },
  kai: { char: "开", pinyin: "kāi", emoji: "" },
  men: { char: "们", pinyin: "men", emoji: "" },
  xue: { char: "学", pinyin: "xué", emoji: "" },
  hao: { char: "好", pinyin: "hǎo", emoji: "👍" },
  du: { char: "读", pinyin: "dú", emoji: "" },
  shu1: { char: "书", pinyin: "shū", emoji: "📖" },
  zi: { char: "字", pinyin: "zì", emoji: "" },
  hui: { char: "回", pinyin: "huí", emoji: "" },
  kan: { char: "看", pinyin: "kàn", emoji: "👀" },
  xing: { char: "星", pinyin: "xīng", emoji: "⭐" },
  liang: { char: "亮", pinyin: "liàng", emoji: "" },
  men2: { char: "门", pinyin: "mén", emoji: "🚪" },
};

export interface ReadingLevel {
  /** Keys of the characters this level teaches. */
  chars: readonly string[];
  /** The story, one list of character keys per line. */
  story: readonly (readonly string[])[];
}

const KEY_OF = new Map(Object.entries(CHARACTERS).map(([key, h]) => [h.char, key]));

function line(text: string): string[] {
  return [...text].map((c) => {
    const key = KEY_OF.get(c);
    if (!key) throw new Error(`${c} is not a taught character`);
    return key;
  });
}

function level(chars: string, story: string[]): ReadingLevel {
  return { chars: line(chars), story: story.map(line) };
}

export const LEVELS: readonly ReadingLevel[] = [
  level("一二三四五只羊", ["一只羊", "二只羊", "三只羊", "四只羊", "五只羊", "一二三四五"]),
  level("大小上下山水天云", ["天上云", "山下水", "大羊上大山", "小羊上小山"]),
  level("我你也走来去了", [
    "小羊小羊上山去",
    "你来我来",
    "小羊也来",
    "走一走走走走",
    "一二三四五",
    "上山了",
  ]),
  level("爸妈家爱的有人口", [
    "我家有三口人",
    "爸爸爱我",
    "妈妈也爱我",
    "我爱爸爸",
    "我爱妈妈",
    "我也爱我的家",
  ]),
  level("日月出白里鸟飞鱼", [
    "日出来了",
    "白云天上走",
    "小鸟飞来了",
    "水里有小鱼",
    "日下山了",
    "月出来了",
  ]),
  level("花草树红风雨开", [
    "风来了",
    "雨来了",
    "红花开了",
    "白花也开了",
    "树上有小鸟",
    "草里有小羊",
  ]),
  level("们学好读书字", ["我们上学去", "你好你好", "我们读书", "我们学字", "读书好学字也好"]),
  level("回看星亮门", [
    "小鸟回家了",
    "小羊也回家了",
    "家门开了",
    "天上有月亮",
    "我们看星星",
    "我爱我的家",
  ]),
];

// ---- Scenes: 400 × 260 pictures with sky, light and ground; ids carry the scene's number.

function sheep(x: number, y: number, s = 1): string {
  return `<g transform="translate(${x} ${y}) scale(${s})"><rect x="-12" y="6" width="5" height="14" rx="2" fill="#5C4B3B"/><rect x="7" y="6" width="5" height="14" rx="2" fill="#5C4B3B"/><circle cx="-10" cy="0" r="9" fill="#fff"/><circle cx="0" cy="-4" r="10" fill="#fff"/><circle cx="10" cy="0" r="9" fill="#fff"/><ellipse cx="0" cy="4" rx="17" ry="9" fill="#fff"/><ellipse cx="19" cy="-3" rx="7" ry="6" fill="#5C4B3B"/><circle cx="21" cy="-4" r="1.3" fill="#fff"/></g>`;
}

function sky(id: string, top: string, bottom: string): string {
  return `<defs><linearGradient id="${id}" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${top}"/><stop offset="1" stop-color="${bottom}"/></linearGradient></defs><rect width="400" height="260" fill="url(#${id})"/>`;
}

function sun(id: string, x: number, y: number, r = 24): string {
  return `<defs><radialGradient id="${id}"><stop offset="0" stop-color="#FFE066"/><stop offset=".55" stop-color="#FFD43B"/><stop offset="1" stop-color="#FFD43B" stop-opacity="0"/></radialGradient></defs><circle cx="${x}" cy="${y}" r="${r * 2}" fill="url(#${id})"/><circle cx="${x}" cy="${y}" r="${r}" fill="#FFD43B"/>`;
}

function cloud(x: number, y: number, s = 1): string {
  return `<g transform="translate(${x} ${y}) scale(${s})" fill="#fff"><ellipse cx="0" cy="0" rx="26" ry="12"/><circle cx="-10" cy="-8" r="11"/><circle cx="8" cy="-11" r="13"/></g>`;
}

function svg(n: number, inner: string): string {
  return `<svg viewBox="0 0 400 260" role="img" aria-hidden="true" data-scene="${n}">${inner}</svg>`;
}

function house(x: number, y: number, windowFill: string, door: string): string {
  return `<g transform="translate(${x} ${y})"><rect x="0" y="40" width="110" height="80" fill="#FFF1E6" stroke="#C9A27E" stroke-width="2"/><polygon points="-12,44 55,0 122,44" fill="#E8590C"/><rect x="16" y="58" width="28" height="24" rx="3" fill="${windowFill}" stroke="#C9A27E" stroke-width="2"/><rect x="64" y="70" width="28" height="50" rx="3" fill="${door}" stroke="#C9A27E" stroke-width="2"/></g>`;
}

export const SCENES: readonly string[] = [
  svg(
    1,
    sky("s1-sky", "#A5D8FF", "#E7F5FF") +
      sun("s1-sun", 330, 55) +
      `<path d="M0 150 Q100 95 200 140 T400 120 V260 H0 Z" fill="#B2F2BB"/><path d="M0 185 Q120 140 240 180 T400 165 V260 H0 Z" fill="#8CE99A"/><path d="M0 220 Q110 190 220 215 T400 205 V260 H0 Z" fill="#69DB7C"/>` +
      sheep(70, 150, 0.8) +
      sheep(170, 160, 0.8) +
      sheep(290, 150, 0.8) +
      sheep(120, 210, 1) +
      sheep(260, 205, 1),
  ),
  svg(
    2,
    sky("s2-sky", "#99E9F2", "#E3FAFC") +
      sun("s2-sun", 60, 50, 20) +
      cloud(150, 45) +
      cloud(300, 35, 1.2) +
      `<polygon points="0,170 70,90 140,160 210,80 300,165 360,110 400,150 400,200 0,200" fill="#BAC8FF"/><polygon points="0,200 90,125 170,190 260,120 350,195 400,175 400,215 0,215" fill="#8CE99A"/><rect y="215" width="400" height="45" fill="#74C0FC"/><path d="M30 235 H90 M180 245 H250 M310 232 H370" stroke="#E7F5FF" stroke-width="3" stroke-linecap="round"/>` +
      sheep(120, 190, 1.2) +
      sheep(250, 195, 0.7),
  ),
  svg(
    3,
    sky("s3-sky", "#A5D8FF", "#FFF9DB") +
      sun("s3-sun", 80, 60) +
      `<path d="M0 170 Q130 110 260 160 T400 150 V260 H0 Z" fill="#8CE99A"/><path d="M0 215 Q150 175 300 205 T400 200 V260 H0 Z" fill="#51CF66"/>` +
      sheep(130, 165, 0.9) +
      sheep(220, 195, 1) +
      sheep(310, 180, 0.9),
  ),
  svg(
    4,
    sky("s4-sky", "#D0EBFF", "#FFF4E6") +
      sun("s4-sun", 340, 50, 20) +
      `<rect y="200" width="400" height="60" fill="#69DB7C"/><path d="M0 200 Q200 180 400 200" fill="#8CE99A"/>` +
      `<defs><radialGradient id="s4-lamp"><stop offset="0" stop-color="#FFF3BF"/><stop offset="1" stop-color="#FFD43B"/></radialGradient></defs>` +
      house(145, 82, "url(#s4-lamp)", "#C9A27E") +
      `<circle cx="60" cy="205" r="7" fill="#FF8787"/><circle cx="340" cy="212" r="6" fill="#FCC2D7"/>`,
  ),
  svg(
    5,
    sky("s5-sky", "#FFC9C9", "#FFE8CC") +
      sun("s5-sun", 200, 150, 30) +
      `<polygon points="0,165 80,100 150,160 200,130 260,165 330,95 400,160 400,175 0,175" fill="#E599F7" opacity=".7"/><rect y="170" width="400" height="90" fill="#74C0FC"/><path d="M150 180 H250 M120 195 H280" stroke="#FFE066" stroke-width="4" stroke-linecap="round" opacity=".8"/>` +
      `<g transform="translate(280 225)"><ellipse cx="0" cy="0" rx="18" ry="9" fill="#FF922B"/><polygon points="16,0 30,-9 30,9" fill="#FF922B"/><circle cx="-9" cy="-2" r="2" fill="#5C4B3B"/></g>`,
  ),
  svg(
    6,
    sky("s6-sky", "#A5D8FF", "#E7F5FF") +
      sun("s6-sun", 350, 45, 18) +
      `<g fill="none" stroke-width="9"><path d="M40 200 A160 140 0 0 1 360 200" stroke="#FF8787"/><path d="M52 200 A148 128 0 0 1 348 200" stroke="#FFD43B"/><path d="M64 200 A136 116 0 0 1 336 200" stroke="#69DB7C"/><path d="M76 200 A124 104 0 0 1 324 200" stroke="#74C0FC"/></g>` +
      `<rect y="195" width="400" height="65" fill="#8CE99A"/><rect x="318" y="140" width="12" height="60" fill="#A9724B"/><circle cx="324" cy="132" r="30" fill="#40C057"/>` +
      `<g fill="#F06595"><circle cx="40" cy="220" r="6"/><circle cx="90" cy="240" r="6"/><circle cx="150" cy="225" r="6"/><circle cx="250" cy="242" r="6"/><circle cx="370" cy="228" r="6"/></g><g fill="#FFF"><circle cx="120" cy="212" r="5"/><circle cx="210" cy="236" r="5"/><circle cx="300" cy="245" r="5"/></g>` +
      sheep(200, 205, 0.9),
  ),
  svg(
    7,
    sky("s7-sky", "#A5D8FF", "#FFF9DB") +
      sun("s7-sun", 60, 50) +
      `<rect y="205" width="400" height="55" fill="#8CE99A"/>` +
      `<g transform="translate(150 70)"><rect x="0" y="40" width="170" height="100" fill="#FFF1E6" stroke="#C9A27E" stroke-width="2"/><polygon points="-10,42 85,8 180,42" fill="#FF8C5A"/><g fill="#A5D8FF" stroke="#C9A27E" stroke-width="2"><rect x="14" y="58" width="28" height="24"/><rect x="128" y="58" width="28" height="24"/><rect x="14" y="96" width="28" height="24"/><rect x="128" y="96" width="28" height="24"/></g><rect x="66" y="86" width="38" height="54" fill="#C9A27E"/><line x1="85" y1="8" x2="85" y2="-28" stroke="#5C4B3B" stroke-width="2"/><polygon points="85,-28 110,-20 85,-12" fill="#FA5252"/></g>` +
      sheep(100, 215, 1),
  ),
  svg(
    8,
    sky("s8-sky", "#1C2B5A", "#4C5B9A") +
      `<circle cx="320" cy="55" r="26" fill="#FFE066"/><circle cx="333" cy="46" r="24" fill="#23336A"/>` +
      `<g fill="#FFF3BF"><circle cx="50" cy="40" r="2.5"/><circle cx="110" cy="80" r="2"/><circle cx="170" cy="30" r="2.5"/><circle cx="230" cy="70" r="2"/><circle cx="270" cy="25" r="2"/><circle cx="380" cy="110" r="2.5"/><circle cx="30" cy="120" r="2"/></g>` +
      `<path d="M0 210 Q200 140 400 210 V260 H0 Z" fill="#2B8A3E"/>` +
      `<defs><radialGradient id="s8-glow"><stop offset="0" stop-color="#FFE066" stop-opacity=".9"/><stop offset="1" stop-color="#FFE066" stop-opacity="0"/></radialGradient></defs><circle cx="219" cy="172" r="48" fill="url(#s8-glow)"/>` +
      house(145, 62, "#FFE066", "#FFD43B"),
  ),
];
