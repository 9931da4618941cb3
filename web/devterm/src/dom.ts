// Small DOM helpers shared by the page modules.

export const REQUIRED_IDS = [
  "dt-bar",
  "dt-title",
  "dt-status",
  "dt-settings-btn",
  "dt-settings",
  "dt-notice",
  "dt-term",
  "dt-stop",
  "dt-stop-text",
  "dt-reopen",
  "dt-console",
  "dt-keybar",
  "dt-kbpanel",
  "dt-toast",
  "dt-copy",
] as const;

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error("index.html 缺 #" + id);
  return el as T;
}

export function checkPage(): void {
  for (const id of REQUIRED_IDS) byId(id);
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  text?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, v);
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

export const TOAST_MS = 3000;
let toastTimer: ReturnType<typeof setTimeout> | null = null;

export function toast(text: string): void {
  const t = byId("dt-toast");
  t.textContent = text;
  t.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.hidden = true;
    toastTimer = null;
  }, TOAST_MS);
}

export const utf8 = new TextEncoder();
