import { useEffect, useRef, useState } from "react";
import { translator } from "./index";
import type { Locale } from "./locale";

// Japanese before Korean here, unlike the list of codes.
const MENU_ITEMS: readonly { code: Locale; label: string }[] = [
  { code: "zh-CN", label: "简体中文" },
  { code: "zh-TW", label: "繁體中文" },
  { code: "en", label: "English" },
  { code: "ja", label: "日本語" },
  { code: "ko", label: "한국어" },
  { code: "th", label: "ไทย" },
];

function shortLabel(locale: Locale): string {
  switch (locale) {
    case "zh-CN":
      return "简";
    case "zh-TW":
      return "繁";
    case "en":
      return "EN";
    case "ja":
      return "日";
    case "th":
      return "ไทย";
    default:
      return "한";
  }
}

export function LanguageMenu(props: { locale: Locale; onLocaleChange: (l: Locale) => void }) {
  const { locale, onLocaleChange } = props;
  const [open, setOpen] = useState(false);
  const containerRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (e: MouseEvent) => {
      const container = containerRef.current;
      if (container && e.target instanceof Node && container.contains(e.target)) return;
      setOpen(false);
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("mousedown", onMouseDown);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open]);

  return (
    <div ref={containerRef} className={open ? "titlebar-lang is-open" : "titlebar-lang"}>
      <button
        type="button"
        className="tb-lang-btn"
        aria-label={translator(locale)("lang_menu_aria")}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {`${shortLabel(locale)} ▾`}
      </button>
      {open && (
        <div className="tb-lang-menu" role="menu">
          {MENU_ITEMS.map((item) => (
            <button
              key={item.code}
              type="button"
              role="menuitem"
              className={item.code === locale ? "is-active" : undefined}
              onClick={() => {
                onLocaleChange(item.code);
                setOpen(false);
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
