// Appearance and keyboard settings kept in local storage.

export const DEFAULT_FONT_STACK = 'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace';
export const DEFAULT_FONT_SIZE = 14;
export const MIN_FONT_SIZE = 10;
export const MAX_FONT_SIZE = 24;

export const KEY_OPTION_META = "devterm.optionAsMeta";
export const KEY_AUTOFILL_OFF = "devterm.autofillOff";
export const KEY_THEME = "devterm.theme";
export const KEY_FONT_FAMILY = "devterm.fontFamily";
export const KEY_FONT_SIZE = "devterm.fontSize";
export const KEY_COPY_ON_SELECT = "devterm.copyOnSelect";
export const KEY_OSC52 = "devterm.osc52";

export interface ThemeColors {
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
  selectionForeground: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

const COLOR_NAMES: (keyof ThemeColors)[] = [
  "background", "foreground", "cursor", "cursorAccent", "selectionBackground", "selectionForeground",
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
];

function palette(values: string): ThemeColors {
  const list = values.trim().split(/\s+/);
  return Object.fromEntries(COLOR_NAMES.map((n, i) => [n, list[i]])) as unknown as ThemeColors;
}

export interface ThemeDef {
  id: string;
  label: string;
  colors: ThemeColors | null; // null: the emulator's own colours
  minimumContrastRatio: number;
}

export const THEMES: readonly ThemeDef[] = [
  { id: "default", label: "默认深色", colors: null, minimumContrastRatio: 1 },
  {
    id: "light",
    label: "浅色",
    colors: palette(`#ffffff #24292f #24292f #ffffff #b6d6fd #24292f
      #24292f #cf222e #116329 #4d2d00 #0969da #8250df #1b7c83 #6e7781
      #57606a #a40e26 #1a7f37 #633c01 #218bff #a475f9 #3192aa #8c959f`),
    minimumContrastRatio: 1,
  },
  {
    id: "solarized-dark",
    label: "Solarized dark",
    colors: palette(`#002b36 #839496 #93a1a1 #002b36 #073642 #93a1a1
      #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5
      #586e75 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3`),
    minimumContrastRatio: 1,
  },
  {
    id: "high-contrast",
    label: "高对比",
    colors: palette(`#000000 #ffffff #ffff00 #000000 #ffffff #000000
      #000000 #ff5555 #55ff55 #ffff55 #6ea8ff #ff55ff #55ffff #ffffff
      #a0a0a0 #ff8080 #80ff80 #ffff80 #9cc4ff #ff80ff #80ffff #ffffff`),
    minimumContrastRatio: 7,
  },
];

export const FONTS: readonly { id: string; label: string; stack: string }[] = [
  { id: "system", label: "系统默认", stack: DEFAULT_FONT_STACK },
  { id: "jetbrains", label: "JetBrains Mono", stack: '"JetBrains Mono", ui-monospace, Menlo, Consolas, monospace' },
  { id: "menlo", label: "Menlo", stack: "Menlo, Monaco, ui-monospace, monospace" },
  { id: "consolas", label: "Consolas", stack: 'Consolas, "Courier New", ui-monospace, monospace' },
];

export interface Settings {
  optionAsMeta: boolean;
  autofillOff: boolean;
  theme: string;
  fontFamily: string;
  fontSize: number;
  /** Selecting text in the terminal copies it (off unless chosen). */
  copyOnSelect: boolean;
  /** Programs may write the clipboard with OSC 52 (on unless turned off; never read). */
  osc52: boolean;
}

export type Getter = (key: string) => string | null;

export function loadSettings(get: Getter): Settings {
  const theme = get(KEY_THEME);
  const font = get(KEY_FONT_FAMILY);
  return {
    optionAsMeta: get(KEY_OPTION_META) === "1",
    autofillOff: get(KEY_AUTOFILL_OFF) === "1",
    theme: THEMES.some((t) => t.id === theme) ? theme! : "default",
    fontFamily: FONTS.some((f) => f.id === font) ? font! : "system",
    fontSize: parseFontSize(get(KEY_FONT_SIZE)),
    copyOnSelect: get(KEY_COPY_ON_SELECT) === "1",
    osc52: get(KEY_OSC52) !== "0",
  };
}

export function parseFontSize(raw: string | null): number {
  if (raw === null || !/^[0-9]{1,2}$/.test(raw) || raw.startsWith("0")) return DEFAULT_FONT_SIZE;
  const n = Number(raw);
  return n >= MIN_FONT_SIZE && n <= MAX_FONT_SIZE ? n : DEFAULT_FONT_SIZE;
}

export function clampFontSize(n: number): number {
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(n)));
}

export function themeOf(id: string): ThemeDef {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

export function fontStackOf(id: string): string {
  return (FONTS.find((f) => f.id === id) ?? FONTS[0]).stack;
}
