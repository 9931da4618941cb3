// Key tables and the byte sequences behind them, sticky Ctrl/Alt, and the
// physical-key rules that run before the emulator's own key handling.

const ESC = "\x1b";

export interface KeyDef {
  id: string;
  label: string;
  name?: string;
}

const k = (id: string, label: string, name?: string): KeyDef => (name ? { id, label, name } : { id, label });

export const KEYS: ReadonlyMap<string, KeyDef> = new Map(
  [
    k("left", "←", "左方向键"),
    k("up", "↑", "上方向键"),
    k("down", "↓", "下方向键"),
    k("right", "→", "右方向键"),
    k("esc", "Esc"),
    k("tab", "Tab"),
    k("btab", "⇧Tab", "反向 Tab"),
    k("pipe", "|", "竖线"),
    k("tilde", "~", "波浪号"),
    k("slash", "/", "斜杠"),
    k("dash", "-", "减号"),
    k("paste", "粘贴", "粘贴"),
    k("copy", "复制", "复制"),
    k("search", "搜索", "搜索终端文字"),
    k("home", "Home", "行首"),
    k("end", "End", "行尾"),
    k("del", "Del", "向后删除"),
    k("pgup", "PgUp", "向上翻页"),
    k("pgdn", "PgDn", "向下翻页"),
    k("ctrlend", "^End", "Ctrl+End"),
    k("bksp", "⌫", "退格"),
    k("ins", "Ins", "插入"),
    k("enter", "Enter"),
  ].map((d) => [d.id, d]),
);

export const SYMBOL_KEYS: readonly KeyDef[] = [
  k("backslash", "\\", "反斜杠"),
  k("backquote", "`", "反引号"),
  k("underscore", "_", "下划线"),
  k("equals", "=", "等号"),
  k("star", "*", "星号"),
  k("amp", "&", "与号"),
  k("gt", ">", "大于号"),
  k("lt", "<", "小于号"),
  k("lbracket", "[", "左方括号"),
  k("rbracket", "]", "右方括号"),
  k("lbrace", "{", "左花括号"),
  k("rbrace", "}", "右花括号"),
  k("dollar", "$", "美元符"),
  k("semicolon", ";", "分号"),
  k("colon", ":", "冒号"),
  k("squote", "'", "单引号"),
  k("dquote", '"', "双引号"),
  k("caret", "^", "脱字符"),
  k("percent", "%", "百分号"),
  k("hash", "#", "井号"),
  k("at", "@", "at 符"),
  k("bang", "!", "感叹号"),
  k("question", "?", "问号"),
  k("plus", "+", "加号"),
];

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("");
export const CTRL_LETTER_KEYS: readonly KeyDef[] = LETTERS.map((c) =>
  k(`ctrl-${c.toLowerCase()}`, `^${c}`, `Ctrl+${c}`),
);
export const FKEYS: readonly KeyDef[] = Array.from({ length: 12 }, (_, i) => k(`f${i + 1}`, `F${i + 1}`));

export function keyDef(id: string): KeyDef | undefined {
  return (
    KEYS.get(id) ??
    SYMBOL_KEYS.find((d) => d.id === id) ??
    CTRL_LETTER_KEYS.find((d) => d.id === id) ??
    FKEYS.find((d) => d.id === id)
  );
}

export interface BarPage {
  id: string;
  name: string;
  keys: readonly string[];
}

export const BAR_PAGES: readonly BarPage[] = [
  {
    id: "main",
    name: "常用",
    keys: ["left", "up", "down", "right", "esc", "tab", "btab", "pipe", "tilde", "slash", "dash", "paste", "copy"],
  },
  { id: "nav", name: "编辑", keys: ["home", "end", "left", "right", "del", "pgup", "pgdn", "ctrlend", "up", "down"] },
  { id: "sym", name: "符号", keys: SYMBOL_KEYS.map((d) => d.id) },
];

export const PANEL_SECTIONS: readonly { title: string; keys: readonly string[] }[] = [
  { title: "编辑", keys: ["esc", "tab", "btab", "bksp", "del", "ins", "enter", "paste", "copy", "search"] },
  { title: "方向 / 翻页", keys: ["left", "up", "down", "right", "home", "end", "ctrlend", "pgup", "pgdn"] },
  { title: "Ctrl + 字母", keys: CTRL_LETTER_KEYS.map((d) => d.id) },
  { title: "功能键", keys: FKEYS.map((d) => d.id) },
  { title: "符号", keys: ["pipe", "tilde", "slash", "dash", ...SYMBOL_KEYS.map((d) => d.id)] },
];

const FIXED_SEQ: Record<string, string> = {
  pgup: `${ESC}[5~`,
  pgdn: `${ESC}[6~`,
  del: `${ESC}[3~`,
  ins: `${ESC}[2~`,
  bksp: "\x7f",
  enter: "\r",
  btab: `${ESC}[Z`,
  ctrlend: `${ESC}[1;5F`,
  f1: `${ESC}OP`,
  f2: `${ESC}OQ`,
  f3: `${ESC}OR`,
  f4: `${ESC}OS`,
  f5: `${ESC}[15~`,
  f6: `${ESC}[17~`,
  f7: `${ESC}[18~`,
  f8: `${ESC}[19~`,
  f9: `${ESC}[20~`,
  f10: `${ESC}[21~`,
  f11: `${ESC}[23~`,
  f12: `${ESC}[24~`,
};
const CURSOR_FINAL: Record<string, string> = { up: "A", down: "B", right: "C", left: "D", home: "H", end: "F" };

/** The sequence of a key that has one of its own (arrows, home … f12), else null. */
export function keySequence(id: string, appCursor: boolean): string | null {
  const fin = CURSOR_FINAL[id];
  if (fin) return appCursor ? `${ESC}O${fin}` : `${ESC}[${fin}`;
  return FIXED_SEQ[id] ?? null;
}

/** The text of a plain key (esc, tab, the symbol keys), else null. */
export function keyText(id: string): string | null {
  if (id === "esc") return ESC;
  if (id === "tab") return "\t";
  if (["pipe", "tilde", "slash", "dash"].includes(id) || SYMBOL_KEYS.some((d) => d.id === id)) {
    return keyDef(id)!.label;
  }
  return null;
}

export function controlChar(c: string): string | null {
  if (/^[A-Za-z]$/.test(c)) return String.fromCharCode(c.toUpperCase().charCodeAt(0) - 64);
  switch (c) {
    case "@":
    case " ":
      return "\x00";
    case "?":
      return "\x7f";
    case "[":
      return "\x1b";
    case "]":
      return "\x1d";
    case "\\":
      return "\x1c";
    case "^":
    case "6":
      return "\x1e";
    case "_":
    case "-":
      return "\x1f";
    default:
      return null;
  }
}

// ---- sticky modifiers ----

export type Modifier = "ctrl" | "alt";
export type ModState = "off" | "armed" | "locked";
export const QUICK_TAP_MS = 350;

export class StickyModifiers {
  readonly state: Record<Modifier, ModState> = { ctrl: "off", alt: "off" };
  private lastTap: Record<Modifier, number> = { ctrl: -Infinity, alt: -Infinity };

  tap(mod: Modifier, now: number): void {
    const quick = now - this.lastTap[mod] <= QUICK_TAP_MS;
    this.lastTap[mod] = now;
    const s = this.state[mod];
    this.state[mod] = s === "off" ? "armed" : s === "armed" && quick ? "locked" : "off";
  }

  held(mod: Modifier): boolean {
    return this.state[mod] !== "off";
  }

  any(): boolean {
    return this.held("ctrl") || this.held("alt");
  }

  consume(): void {
    for (const m of ["ctrl", "alt"] as const) if (this.state[m] === "armed") this.state[m] = "off";
  }

  clearLocks(): void {
    for (const m of ["ctrl", "alt"] as const) if (this.state[m] === "locked") this.state[m] = "off";
  }
}

/** Applies held sticky modifiers to data on its way to the terminal. */
export function stickyTransform(data: string, mods: StickyModifiers): string {
  if (!mods.any()) return data;
  if (data.length > 2 && data[0] === ESC && !data.startsWith(`${ESC}[200~`)) return data;
  const ctrl = mods.held("ctrl");
  const alt = mods.held("alt");
  mods.consume();
  if (data.length === 2 && data[0] === ESC) {
    return ctrl ? ESC + (controlChar(data[1]) ?? data[1]) : data;
  }
  if (Array.from(data).length === 1) {
    let out = ctrl ? (controlChar(data) ?? data) : data;
    if (alt) out = ESC + out;
    return out;
  }
  return data;
}

/** Output of a key of the bar or panel, or null when it produces none. */
export function barKeyOutput(id: string, mods: StickyModifiers, appCursor: boolean): string | null {
  if (id.startsWith("ctrl-") && id.length === 6) {
    const out = (mods.held("alt") ? ESC : "") + controlChar(id[5])!;
    mods.consume();
    return out;
  }
  const seq = keySequence(id, appCursor);
  if (seq !== null) {
    const out = (mods.held("alt") ? ESC : "") + seq;
    mods.consume();
    return out;
  }
  const text = keyText(id);
  return text === null ? null : stickyTransform(text, mods);
}

// ---- physical keys ----

export interface Traits {
  appleMobile: boolean;
  apple: boolean;
  touch: boolean;
}

export function platformTraits(platform: string, userAgent: string, maxTouchPoints: number): Traits {
  const text = (platform + " " + userAgent).toLowerCase();
  const appleMobile =
    text.includes("iphone") || text.includes("ipad") || text.includes("ipod") ||
    (platform === "MacIntel" && maxTouchPoints > 1);
  return { appleMobile, apple: appleMobile || platform.startsWith("Mac"), touch: maxTouchPoints > 0 };
}

export interface KeyEventLike {
  type: string;
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

/**
 * "copy": put the selection on the clipboard; "paste": leave the key to the browser's own paste;
 * "search": open the search bar.
 */
export type KeyDecision = { send: string } | "browser" | "emulator" | "copy" | "paste" | "search";

const US_LAYOUT: Record<string, [string, string]> = {
  Digit1: ["1", "!"],
  Digit2: ["2", "@"],
  Digit3: ["3", "#"],
  Digit4: ["4", "$"],
  Digit5: ["5", "%"],
  Digit6: ["6", "^"],
  Digit7: ["7", "&"],
  Digit8: ["8", "*"],
  Digit9: ["9", "("],
  Digit0: ["0", ")"],
  Minus: ["-", "_"],
  Equal: ["=", "+"],
  BracketLeft: ["[", "{"],
  BracketRight: ["]", "}"],
  Backslash: ["\\", "|"],
  Semicolon: [";", ":"],
  Quote: ["'", '"'],
  Comma: [",", "<"],
  Period: [".", ">"],
  Slash: ["/", "?"],
  Backquote: ["`", "~"],
  Space: [" ", " "],
};

export function usLayoutChar(code: string, shift: boolean): string | null {
  const m = /^Key([A-Z])$/.exec(code);
  if (m) return shift ? m[1] : m[1].toLowerCase();
  const pair = US_LAYOUT[code];
  return pair ? pair[shift ? 1 : 0] : null;
}

const CTRL_PUNCT = ["[", "]", "\\", " ", "^", "6", "_", "-"];

export function physicalKey(ev: KeyEventLike, t: Traits, optionAsMeta: boolean): KeyDecision {
  if (ev.type !== "keydown") return "emulator";
  const ctrlOnly = ev.ctrlKey && !ev.altKey && !ev.metaKey;
  // The desktop clipboard keys: Ctrl+Shift+C/V, or Cmd+C/V on a Mac (Ctrl+C stays an interrupt).
  const letter = ev.key.toLowerCase();
  const clipboardChord = t.apple
    ? !t.appleMobile && ev.metaKey && !ev.ctrlKey && !ev.altKey && !ev.shiftKey
    : ctrlOnly && ev.shiftKey;
  if (clipboardChord && letter === "c") return "copy";
  if (clipboardChord && letter === "v") return "paste";
  if (ctrlOnly && ev.shiftKey && letter === "f") return "search";
  if (ctrlOnly && (!ev.shiftKey || t.appleMobile) && (ev.key === "c" || ev.key === "C")) return { send: "\x03" };
  const noMods = !ev.ctrlKey && !ev.altKey && !ev.metaKey && !ev.shiftKey;
  if (ev.key === "UIKeyInputEscape" && noMods) return { send: ESC };
  if (t.appleMobile && ev.metaKey && !ev.ctrlKey && !ev.altKey && !ev.shiftKey && ev.key === ".") return { send: ESC };
  if (ctrlOnly) {
    if (!t.apple && !t.touch && ["-", "=", "+", "0"].includes(ev.key)) return "browser";
    if (CTRL_PUNCT.includes(ev.key)) return { send: controlChar(ev.key)! };
    return "emulator";
  }
  if (optionAsMeta && t.apple && ev.altKey && !ev.ctrlKey && !ev.metaKey) {
    const c = usLayoutChar(ev.code, ev.shiftKey);
    return c === null ? "emulator" : { send: ESC + c };
  }
  return "emulator";
}

const NAMED_KEYS: Record<string, string> = {
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "pgup",
  PageDown: "pgdn",
  Delete: "del",
  Insert: "ins",
  Backspace: "bksp",
  Enter: "enter",
  Escape: "esc",
  Tab: "tab",
};

/**
 * What a hardware key pressed while the key panel has the focus sends to the terminal (the
 * panel takes the focus so the on-screen keyboard closes; a keyboard that is plugged in must go
 * on typing). Null: not a terminal key (Cmd shortcuts, modifiers alone, composition).
 */
export function hardwareKeyInput(ev: KeyEventLike, t: Traits, optionAsMeta: boolean, appCursor: boolean): string | null {
  if (ev.type !== "keydown" || ev.metaKey) return null;
  const d = physicalKey(ev, t, optionAsMeta);
  if (d === "copy" || d === "paste" || d === "search") return null;
  if (typeof d === "object") return d.send;
  const alt = ev.altKey ? ESC : "";
  let id = NAMED_KEYS[ev.key] ?? (/^F([1-9]|1[0-2])$/.test(ev.key) ? ev.key.toLowerCase() : "");
  if (id === "tab" && ev.shiftKey) id = "btab";
  if (id !== "") return alt + (keySequence(id, appCursor) ?? keyText(id)!);
  if ([...ev.key].length !== 1) return null;
  if (ev.ctrlKey) {
    const c = controlChar(ev.key);
    return c === null ? null : alt + c;
  }
  return alt + ev.key;
}
