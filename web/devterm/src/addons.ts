// Comforts around the emulator, each an official add-on: clickable web links, search in the
// scroll-back, and programs writing the clipboard (OSC 52, write only).

import type { Terminal } from "@xterm/xterm";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { SearchAddon, ISearchOptions } from "@xterm/addon-search";
import { ClipboardAddon, IClipboardProvider } from "@xterm/addon-clipboard";
import { byId, toast } from "./dom.js";

/** Opens an http or https link in a new window without opener and referrer; anything else is ignored. */
export function openLink(uri: string): void {
  let u: URL;
  try {
    u = new URL(uri);
  } catch {
    return;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return;
  const w = window.open(u.href, "_blank", "noopener,noreferrer");
  if (w) w.opener = null;
}

export function installLinks(term: Terminal): void {
  term.loadAddon(new WebLinksAddon((_ev, uri) => openLink(uri)));
}

/**
 * OSC 52 from the device: writes go to the system clipboard when the setting allows (a toast
 * says so each time, so text never lands there unnoticed); reads are never answered. Browsers
 * that allow a write only during a user gesture get it at the next key or tap.
 */
export function installClipboard(term: Terminal, allowed: () => boolean): void {
  let deferred: string | null = null;
  const writeDeferred = () => {
    if (deferred === null) return;
    const text = deferred;
    deferred = null;
    navigator.clipboard.writeText(text).then(
      () => toast("终端程序写入了剪贴板"),
      () => toast("终端程序写剪贴板失败:浏览器没有允许"),
    );
  };
  window.addEventListener("keydown", writeDeferred, true);
  window.addEventListener("pointerdown", writeDeferred, true);

  const provider: IClipboardProvider = {
    readText: () => "", // never called: reads are stopped below
    writeText: async (selection, text) => {
      // Only the clipboard ("c", or the default "s"/empty); a browser has no primary selection.
      // An empty text (a request to clear, or data that was not base64) leaves it alone.
      const sel = String(selection);
      if (text === "" || !(sel === "" || sel.includes("c") || sel.includes("s"))) return;
      try {
        await navigator.clipboard.writeText(text);
        toast("终端程序写入了剪贴板");
      } catch {
        deferred = text;
        toast("终端程序要写剪贴板:按任意键或点一下页面完成");
      }
    },
  };
  term.loadAddon(new ClipboardAddon(undefined, provider));
  // Registered after the add-on, so it runs first: it swallows reads, and writes when not allowed.
  term.parser.registerOscHandler(52, (data) => {
    const parts = data.split(";");
    return !allowed() || parts.length < 2 || parts[1] === "?";
  });
}

const DECORATIONS: ISearchOptions["decorations"] = {
  matchBackground: "#5a4a12",
  matchOverviewRuler: "#e5a50a",
  activeMatchBackground: "#b8860b",
  activeMatchColorOverviewRuler: "#ffd24d",
};

/** The search bar (`dt-search`): Ctrl+Shift+F or the key panel's "搜索" opens it. */
export class SearchBar {
  private readonly addon = new SearchAddon({ highlightLimit: 1000 });
  private readonly root = byId("dt-search");
  private readonly field = byId<HTMLInputElement>("dt-search-input");
  private readonly count = byId("dt-search-count");

  constructor(
    term: Terminal,
    private readonly focusTerminal: () => void,
  ) {
    term.loadAddon(this.addon);
    this.addon.onDidChangeResults(({ resultIndex, resultCount }) => {
      if (resultCount === 0) this.count.textContent = this.field.value === "" ? "" : "无匹配";
      else if (resultIndex < 0) this.count.textContent = `${resultCount} 处`;
      else this.count.textContent = `${resultIndex + 1} / ${resultCount}`;
    });
    this.field.addEventListener("input", () => this.find(true, true));
    this.field.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        this.find(!ev.shiftKey, false);
      } else if (ev.key === "Escape") {
        ev.preventDefault();
        this.close();
      }
    });
    byId("dt-search-prev").addEventListener("click", () => this.find(false, false));
    byId("dt-search-next").addEventListener("click", () => this.find(true, false));
    byId("dt-search-close").addEventListener("click", () => this.close());
  }

  isOpen(): boolean {
    return !this.root.hidden;
  }

  open(): void {
    this.root.hidden = false;
    this.field.focus();
    this.field.select();
    if (this.field.value !== "") this.find(true, true);
  }

  close(): void {
    if (this.root.hidden) return;
    this.root.hidden = true;
    this.addon.clearDecorations();
    this.count.textContent = "";
    this.focusTerminal();
  }

  private find(forward: boolean, incremental: boolean): void {
    const q = this.field.value;
    if (q === "") {
      this.addon.clearDecorations();
      this.count.textContent = "";
      return;
    }
    const opts: ISearchOptions = { incremental, decorations: DECORATIONS };
    if (forward) this.addon.findNext(q, opts);
    else this.addon.findPrevious(q, opts);
  }
}
