// The copy view: the whole terminal buffer as selectable text, for touch
// devices where the emulator's own selection is out of reach.

import type { Terminal } from "@xterm/xterm";
import { byId, toast } from "./dom.js";

export const ARMING_MS = 3000;
export const SELECTION_HOLD_MS = 1000;
export const MSG_COPY_FAILED = "复制失败:浏览器没有允许写剪贴板。请用系统菜单「拷贝」";

export interface BufferRow {
  text: string; // the row's text with trailing blanks removed
  wrapped: boolean; // continues the row before it
}

const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

/** Joins wrapped rows into lines; anchorRow is mapped to the line holding it. */
export function buildCopyText(rows: readonly BufferRow[], anchorRow: number): { lines: string[]; anchor: number } {
  const lines: string[] = [];
  let anchor = 0;
  rows.forEach((row, i) => {
    if (row.wrapped && lines.length > 0) lines[lines.length - 1] += row.text;
    else lines.push(row.text);
    if (i === anchorRow) anchor = lines.length - 1;
  });
  const clean = lines.map((l) => l.replace(/ +$/, "").replace(BIDI_CONTROLS, "\uFFFD"));
  while (clean.length > 0 && clean[clean.length - 1] === "") clean.pop();
  return { lines: clean, anchor: Math.min(anchor, Math.max(0, clean.length - 1)) };
}

export interface CopyViewHost {
  term: Terminal;
  colors(): { background: string; foreground: string; fontFamily: string; fontSize: number };
  collapsePanel(): void;
  focusTerminal(): void;
}

export class CopyView {
  private readonly root = byId("dt-copy");
  private readonly text = byId("dt-copy-text");
  private readonly buttons: HTMLButtonElement[];
  private hadFocus = false;
  private armingTimer: ReturnType<typeof setTimeout> | null = null;
  private captured: { text: string; at: number } | null = null;
  lineCount = 0;

  constructor(private readonly host: CopyViewHost) {
    const sel = byId<HTMLButtonElement>("dt-copy-sel");
    const all = byId<HTMLButtonElement>("dt-copy-all");
    const done = byId<HTMLButtonElement>("dt-copy-done");
    this.buttons = [sel, all, done];

    const capture = () => {
      this.captured = { text: this.selectedText(), at: Date.now() };
    };
    sel.addEventListener("pointerdown", capture);
    sel.addEventListener("touchstart", capture, { passive: true });
    sel.addEventListener("click", () => {
      let chosen = this.selectedText();
      if (chosen === "" && this.captured && Date.now() - this.captured.at <= SELECTION_HOLD_MS) {
        chosen = this.captured.text;
      }
      this.captured = null;
      if (chosen === "") {
        toast("先长按选择文字,再点「复制所选」");
        return;
      }
      void this.write(chosen, "已复制");
    });
    all.addEventListener("click", () => {
      void this.write(this.text.textContent ?? "", `已复制 ${this.lineCount} 行`);
    });
    done.addEventListener("click", () => this.close());

    this.root.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        this.close();
      } else if (ev.key === "Tab") {
        ev.preventDefault();
        const i = this.buttons.indexOf(document.activeElement as HTMLButtonElement);
        const n = this.buttons.length;
        const next = i < 0 ? (ev.shiftKey ? n - 1 : 0) : (i + (ev.shiftKey ? n - 1 : 1)) % n;
        this.buttons[next].focus();
      }
    });
    // While arming, the finger that made the long press must not select or press anything here.
    for (const type of ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "touchstart", "touchend", "contextmenu", "selectstart"]) {
      this.root.addEventListener(
        type,
        (ev) => {
          if (!this.root.classList.contains("dt-arming")) return;
          if (ev.cancelable) ev.preventDefault();
          ev.stopPropagation();
        },
        { capture: true, passive: false },
      );
    }
    document.addEventListener("copy", (ev) => {
      if (!this.isOpen()) return;
      const chosen = this.selectedText();
      if (chosen === "" || !ev.clipboardData) return;
      ev.clipboardData.setData("text/plain", chosen);
      ev.preventDefault();
    });
  }

  isOpen(): boolean {
    return !this.root.hidden;
  }

  open(arming: boolean): void {
    const term = this.host.term;
    const buf = term.buffer.active;
    const rows: BufferRow[] = [];
    for (let i = 0; i < buf.length; i++) {
      const line = buf.getLine(i);
      rows.push({ text: line ? line.translateToString(true) : "", wrapped: line ? line.isWrapped : false });
    }
    const { lines, anchor } = buildCopyText(rows, buf.viewportY);
    this.lineCount = lines.length;
    this.hadFocus = document.activeElement === term.textarea;
    this.host.collapsePanel();

    const c = this.host.colors();
    this.text.style.fontFamily = c.fontFamily;
    this.text.style.fontSize = `${c.fontSize}px`;
    this.text.style.lineHeight = "normal";
    this.root.style.background = c.background;
    this.text.style.color = c.foreground;
    this.text.textContent = lines.join("\n");

    this.endArming();
    if (arming) {
      this.root.classList.add("dt-arming");
      this.armingTimer = setTimeout(() => this.endArming(), ARMING_MS);
    }
    this.root.hidden = false;
    this.text.focus({ preventScroll: true });
    this.scrollToLine(lines, anchor);
  }

  endArming(): void {
    if (this.armingTimer !== null) clearTimeout(this.armingTimer);
    this.armingTimer = null;
    this.root.classList.remove("dt-arming");
  }

  close(): void {
    if (!this.isOpen()) return;
    this.root.hidden = true;
    this.text.textContent = "";
    window.getSelection()?.removeAllRanges();
    this.endArming();
    if (this.hadFocus) this.host.focusTerminal();
  }

  private scrollToLine(lines: string[], anchor: number): void {
    const node = this.text.firstChild;
    if (!node || anchor === 0) {
      this.text.scrollTop = 0;
      return;
    }
    let offset = 0;
    for (let i = 0; i < anchor; i++) offset += lines[i].length + 1;
    const range = document.createRange();
    range.setStart(node, offset);
    range.setEnd(node, offset);
    const top = range.getBoundingClientRect().top - this.text.getBoundingClientRect().top;
    this.text.scrollTop += top - parseFloat(getComputedStyle(this.text).paddingTop || "0");
  }

  /** The part of the page selection that lies inside the copy text. */
  private selectedText(): string {
    const sel = window.getSelection();
    if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return "";
    const range = sel.getRangeAt(0).cloneRange();
    const inside = document.createRange();
    inside.selectNodeContents(this.text);
    if (range.compareBoundaryPoints(Range.END_TO_START, inside) >= 0) return ""; // after the text
    if (range.compareBoundaryPoints(Range.START_TO_END, inside) <= 0) return ""; // before the text
    if (range.compareBoundaryPoints(Range.START_TO_START, inside) < 0) {
      range.setStart(inside.startContainer, inside.startOffset);
    }
    if (range.compareBoundaryPoints(Range.END_TO_END, inside) > 0) range.setEnd(inside.endContainer, inside.endOffset);
    return range.toString();
  }

  private async write(text: string, success: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(text);
      toast(success);
    } catch {
      toast(MSG_COPY_FAILED);
    }
  }
}
