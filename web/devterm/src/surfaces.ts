// Input surfaces around the emulator: physical-key rules, the on-screen key
// bar and panel, paste and copy, touch gestures, the layout that follows the
// on-screen keyboard, and the focus keeper.

import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import { byId, el, toast, utf8 } from "./dom.js";
import { CopyView, MSG_COPY_FAILED } from "./copyview.js";
import {
  BAR_PAGES,
  Modifier,
  PANEL_SECTIONS,
  StickyModifiers,
  Traits,
  barKeyOutput,
  hardwareKeyInput,
  keyDef,
  keySequence,
  physicalKey,
  stickyTransform,
} from "./keys.js";

export const REPEAT_FIRST_MS = 400;
export const REPEAT_EVERY_MS = 60;
export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP_PX = 10;
export const CONTEXT_TOUCH_MS = 800;
export const CONTEXT_TOUCH_PX = 30;
export const KEYBOARD_THRESHOLD_PX = 150;
export const PANEL_MIN_KEYBOARD_PX = 120;
export const PANEL_DEFAULT_PX = 260;
export const PANEL_MAX_SHARE = 0.45;

const REPEATING = new Set(["left", "up", "down", "right", "del", "bksp"]);

export interface SessionPort {
  ready(): boolean;
  input(bytes: Uint8Array): void;
}

export interface SurfaceOptions {
  term: Terminal;
  fit: FitAddon;
  session: SessionPort;
  traits: Traits;
  optionAsMeta(): boolean;
  copyOnSelect(): boolean;
  openSearch(): void;
  colors(): { background: string; foreground: string; fontFamily: string; fontSize: number };
}

export class Surfaces {
  readonly mods = new StickyModifiers();
  readonly copy: CopyView;
  private readonly term: Terminal;
  private readonly container = byId("dt-term");
  private readonly keybar = byId("dt-keybar");
  private readonly panel = byId("dt-kbpanel");
  private pageIndex = 0;
  private panelExpanded = false;
  private pasting = false;
  private modButtons = new Map<Modifier, HTMLButtonElement>();
  private pageButton!: HTMLButtonElement;
  private moreButton!: HTMLButtonElement;
  private barKeys!: HTMLElement;
  private repeatTimer: ReturnType<typeof setTimeout> | null = null;
  // The held key that has repeated: the click that ends its hold is not a press of its own. Only
  // that key's click is ignored; a hold can also end without one (the finger slides off and the
  // key bar scrolls), and the next key tapped must still count.
  private repeatedKey: HTMLButtonElement | null = null;
  private dataCount = 0;
  private wantsFocus = true;
  private lastWidth = -1;
  private fullHeight = 0;
  private maxKeyboard = 0;

  constructor(private readonly o: SurfaceOptions) {
    this.term = o.term;
    this.copy = new CopyView({
      term: o.term,
      colors: o.colors,
      collapsePanel: () => this.setPanel(false, false),
      focusTerminal: () => this.focusTerminal(),
    });
  }

  /** Data produced by the emulator (typed text, its own key sequences, pastes). */
  onTerminalData(data: string): void {
    this.dataCount++;
    const out = stickyTransform(data, this.mods);
    this.refreshMods();
    this.o.session.input(utf8.encode(out));
  }

  install(): void {
    this.installKeys();
    this.buildKeybar();
    this.buildPanel();
    this.installTouch();
    this.installLayout();
    this.installFocusKeeper();
    this.installCopyOnSelect();
  }

  private installCopyOnSelect(): void {
    // A drag changes the selection many times: copy once it has settled.
    let timer: ReturnType<typeof setTimeout> | null = null;
    this.term.onSelectionChange(() => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (this.o.copyOnSelect() && this.term.hasSelection()) void this.writeClipboard(this.term.getSelection(), "");
      }, 150);
    });
  }

  /** Writes the clipboard; `success` is toasted when not empty, a failure always is. */
  async writeClipboard(text: string, success: string): Promise<boolean> {
    try {
      await navigator.clipboard.writeText(text);
      if (success) toast(success);
      return true;
    } catch {
      toast(MSG_COPY_FAILED);
      return false;
    }
  }

  focusTerminal(): void {
    this.term.focus();
  }

  // ---- physical keys ----

  private installKeys(): void {
    let swallowPress = false;
    let keyHeld = false;
    let sawPress = false;
    let tookKey = false;
    let reachedTextarea = false;
    let countAtKeydown = 0;
    const ta = this.term.textarea!;

    this.term.attachCustomKeyEventHandler((ev) => {
      if (ev.type === "keypress") {
        sawPress = true;
        if (swallowPress) {
          swallowPress = false;
          ev.preventDefault();
          return false;
        }
        return true;
      }
      if (ev.type !== "keydown") return true;
      const d = physicalKey(ev, this.o.traits, this.o.optionAsMeta());
      if (d === "emulator") return true;
      // The browser's own paste fires a paste event that the emulator takes (bracketed when asked).
      if (d === "browser" || d === "paste") return false;
      if (d === "search") {
        ev.preventDefault();
        this.o.openSearch();
        return false;
      }
      if (d === "copy") {
        ev.preventDefault(); // Ctrl+Shift+C is the browser's inspector otherwise
        if (this.term.hasSelection()) void this.writeClipboard(this.term.getSelection(), "已复制");
        return false;
      }
      tookKey = true;
      ev.preventDefault();
      ev.stopPropagation();
      swallowPress = true;
      this.term.input(d.send, true);
      return false;
    });

    // Some on-screen keyboards deliver text only as an input event while a key
    // is down; feed it once if the emulator produced nothing for it.
    window.addEventListener(
      "keydown",
      (ev) => {
        keyHeld = true;
        sawPress = false;
        tookKey = false;
        reachedTextarea = ev.target === ta;
        countAtKeydown = this.dataCount;
        swallowPress = swallowPress && ev.repeat;
      },
      true,
    );
    window.addEventListener("keyup", () => (keyHeld = false), true);
    ta.addEventListener("input", (e) => {
      const ev = e as InputEvent;
      if (!keyHeld || ev.inputType !== "insertText" || ev.isComposing || !ev.data) return;
      if (this.term.options.screenReaderMode) return;
      const fromKeydown = sawPress || tookKey || !reachedTextarea;
      const ref = fromKeydown ? countAtKeydown : this.dataCount;
      const text = ev.data;
      setTimeout(() => {
        if (this.dataCount === ref) this.term.input(text, true);
      }, 0);
    });
  }

  // ---- key bar and panel ----

  private keyButton(id: string, cls = "dt-key"): HTMLButtonElement {
    const def = keyDef(id);
    const b = el("button", { type: "button", class: cls, "data-key": id }, def ? def.label : id);
    if (def?.name) b.setAttribute("aria-label", def.name);
    this.wireButton(b, () => this.press(id), REPEATING.has(id) ? id : null);
    return b;
  }

  private wireButton(b: HTMLButtonElement, action: () => void, repeatId: string | null): void {
    b.addEventListener("pointerdown", (ev) => {
      ev.preventDefault(); // never take the focus
      if (repeatId) this.startRepeat(b, repeatId);
    });
    b.addEventListener("click", (ev) => {
      ev.preventDefault();
      const endsRepeat = this.repeatedKey === b;
      this.repeatedKey = null;
      this.stopRepeat();
      if (!endsRepeat) action();
      this.restoreFocus();
    });
  }

  private startRepeat(b: HTMLButtonElement, id: string): void {
    this.stopRepeat();
    this.repeatedKey = null;
    const tick = (delay: number) => {
      this.repeatTimer = setTimeout(() => {
        this.repeatedKey = b;
        this.press(id);
        tick(REPEAT_EVERY_MS);
      }, delay);
    };
    tick(REPEAT_FIRST_MS);
  }

  private stopRepeat(): void {
    if (this.repeatTimer !== null) clearTimeout(this.repeatTimer);
    this.repeatTimer = null;
  }

  private restoreFocus(): void {
    if (!this.copy.isOpen() && !this.panelExpanded) this.focusTerminal();
  }

  private buildKeybar(): void {
    const group = el("div", { role: "group", "aria-label": "终端快捷键", class: "dt-keybar-row", "data-keep-focus": "" });
    const fixed = el("div", { class: "dt-keybar-fixed" });
    this.pageButton = el("button", { type: "button", class: "dt-key dt-page" });
    this.wireButton(this.pageButton, () => this.nextPage(), null);
    fixed.append(this.pageButton);
    for (const m of ["ctrl", "alt"] as const) {
      const b = el("button", { type: "button", class: "dt-key dt-mod", "data-key": m, "aria-pressed": "false" });
      b.textContent = m === "ctrl" ? "Ctrl" : "Alt";
      this.wireButton(b, () => this.press(m), null);
      this.modButtons.set(m, b);
      fixed.append(b);
    }
    this.barKeys = el("div", { class: "dt-keybar-keys" });
    this.moreButton = el("button", { type: "button", class: "dt-key dt-more", "data-key": "more" });
    this.wireButton(this.moreButton, () => this.setPanel(!this.panelExpanded, true), null);
    group.append(fixed, this.barKeys, this.moreButton);
    this.keybar.append(group);

    const stop = () => this.stopRepeat();
    window.addEventListener("pointerup", stop, true);
    window.addEventListener("pointercancel", stop, true);
    window.addEventListener("blur", stop);
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) stop();
    });
    this.showPage();
    this.refreshMods();
  }

  private buildPanel(): void {
    // The panel holds the focus (so the on-screen keyboard stays closed); a keyboard that is
    // plugged in still types into the terminal.
    this.panel.addEventListener("keydown", (ev) => {
      if (ev.isComposing) return;
      const out = hardwareKeyInput(ev, this.o.traits, this.o.optionAsMeta(), this.term.modes.applicationCursorKeysMode);
      if (out === null) return;
      ev.preventDefault();
      this.term.input(out, true);
      this.term.scrollToBottom();
    });
    const head = el("div", { class: "dt-kbpanel-head" });
    const close = el("button", { type: "button", class: "dt-btn", "aria-label": "收起面板" }, "✕ 收起");
    this.wireButton(close, () => this.setPanel(false, true), null);
    head.append(close);
    this.panel.append(head);
    for (const s of PANEL_SECTIONS) {
      const keys = el("div", { class: "dt-kbpanel-keys" });
      for (const id of s.keys) keys.append(this.keyButton(id));
      this.panel.append(el("h3", {}, s.title), keys);
    }
  }

  private showPage(): void {
    const page = BAR_PAGES[this.pageIndex];
    this.pageButton.textContent = page.name;
    this.pageButton.setAttribute("aria-label", `键组:${page.name},点按切换`);
    this.barKeys.replaceChildren(...page.keys.map((id) => this.keyButton(id)));
    this.barKeys.scrollLeft = 0;
  }

  private nextPage(): void {
    this.pageIndex = (this.pageIndex + 1) % BAR_PAGES.length;
    this.showPage();
  }

  /** A press of a key of the bar or panel, by key id. */
  press(id: string): void {
    if (id === "ctrl" || id === "alt") {
      this.mods.tap(id, performance.now());
    } else if (id === "paste") {
      void this.paste();
    } else if (id === "copy") {
      void this.copySelection();
    } else if (id === "search") {
      this.setPanel(false, false);
      this.o.openSearch();
    } else {
      const out = barKeyOutput(id, this.mods, this.term.modes.applicationCursorKeysMode);
      if (out !== null) {
        this.o.session.input(utf8.encode(out));
        this.term.scrollToBottom();
      }
    }
    this.refreshMods();
  }

  refreshMods(): void {
    for (const [m, b] of this.modButtons) {
      const s = this.mods.state[m];
      const label = m === "ctrl" ? "Ctrl" : "Alt";
      b.setAttribute("aria-pressed", s === "off" ? "false" : "true");
      b.classList.toggle("dt-locked", s === "locked");
      b.setAttribute("aria-label", s === "locked" ? `${label},已锁定` : label);
    }
    this.moreButton.textContent = this.panelExpanded ? "⌨" : "⋯";
    this.moreButton.setAttribute("aria-label", this.panelExpanded ? "收起面板,回到系统键盘" : "更多按键");
  }

  private async paste(): Promise<void> {
    if (this.pasting) return;
    if (!this.o.session.ready()) {
      toast("未连接,没有粘贴");
      return;
    }
    this.pasting = true;
    this.mods.consume();
    this.refreshMods();
    try {
      let text: string;
      try {
        text = await navigator.clipboard.readText();
      } catch {
        toast("粘贴失败:浏览器没有允许读剪贴板。可以改用输入法自带的剪贴板");
        return;
      }
      if (text === "") {
        toast("剪贴板里没有文字");
      } else if (this.o.session.ready()) {
        this.term.paste(text);
        this.term.scrollToBottom();
      } else {
        toast("未连接,没有粘贴");
      }
    } finally {
      this.pasting = false;
    }
  }

  private async copySelection(): Promise<void> {
    if (!this.term.hasSelection()) {
      this.copy.open(false);
      return;
    }
    if (!(await this.writeClipboard(this.term.getSelection(), "已复制"))) this.copy.open(false);
  }

  private setPanel(expanded: boolean, moveFocus: boolean): void {
    if (this.panelExpanded === expanded) return;
    this.panelExpanded = expanded;
    this.layout();
    if (expanded) {
      this.panel.tabIndex = -1;
      this.panel.focus({ preventScroll: true });
    } else if (moveFocus) {
      this.focusTerminal();
    }
    this.refreshMods();
  }

  // ---- touch ----

  private installTouch(): void {
    if (!this.o.traits.touch) return;
    type State = "idle" | "pending" | "scroll" | "fired" | "multi";
    let state: State = "idle";
    let timer: ReturnType<typeof setTimeout> | null = null;
    let startX = 0;
    let startY = 0;
    let lastY = 0;
    let acc = 0;
    let lastTouch = { t: -Infinity, x: 0, y: 0 };
    const cancelTimer = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const fire = () => {
      cancelTimer();
      state = "fired";
      this.copy.open(true);
    };

    const c = this.container;
    c.addEventListener(
      "touchstart",
      (ev) => {
        const t = ev.touches[0];
        lastTouch = { t: performance.now(), x: t.clientX, y: t.clientY };
        if (ev.touches.length > 1) {
          cancelTimer();
          if (state !== "fired") state = "multi";
          return;
        }
        this.copy.endArming();
        if (this.copy.isOpen()) {
          state = "fired";
          return;
        }
        state = "pending";
        startX = t.clientX;
        startY = lastY = t.clientY;
        acc = 0;
        cancelTimer();
        timer = setTimeout(() => {
          timer = null;
          if (state === "pending") fire();
        }, LONG_PRESS_MS);
      },
      { passive: true },
    );
    // a second finger anywhere in the page
    document.addEventListener(
      "touchstart",
      (ev) => {
        if (state === "pending" && ev.touches.length > 1) {
          cancelTimer();
          state = "multi";
        }
      },
      { passive: true, capture: true },
    );
    c.addEventListener(
      "touchmove",
      (ev) => {
        const t = ev.touches[0];
        lastTouch = { t: performance.now(), x: t.clientX, y: t.clientY };
        if (state === "pending") {
          if (Math.hypot(t.clientX - startX, t.clientY - startY) > LONG_PRESS_SLOP_PX) {
            cancelTimer();
            state = "scroll";
          }
        }
        if (state === "scroll") {
          acc += t.clientY - lastY;
          lastY = t.clientY;
          const rowHeight = c.clientHeight / this.term.rows;
          const n = Math.trunc(acc / rowHeight);
          if (n !== 0) {
            acc -= n * rowHeight;
            this.scrollRows(n, t.clientX, t.clientY);
          }
        } else if (state === "pending") {
          lastY = t.clientY;
        }
        if ((state === "scroll" || state === "pending" || state === "fired") && ev.cancelable) ev.preventDefault();
      },
      { passive: false },
    );
    const end = (ev: TouchEvent) => {
      if (state === "fired") {
        if (ev.touches.length === 0) {
          state = "idle";
          this.copy.endArming();
        }
        return;
      }
      cancelTimer();
      if (state === "multi" && ev.touches.length > 0) return;
      state = "idle";
    };
    c.addEventListener("touchend", end);
    c.addEventListener("touchcancel", end);
    const cancelPending = () => {
      if (state === "pending") {
        cancelTimer();
        state = "idle";
      }
    };
    document.addEventListener("visibilitychange", () => document.hidden && cancelPending());
    window.addEventListener("pagehide", cancelPending);
    window.addEventListener("blur", cancelPending);
    c.addEventListener(
      "contextmenu",
      (e) => {
        const ev = e as PointerEvent;
        const kind = ev.pointerType;
        const near =
          performance.now() - lastTouch.t <= CONTEXT_TOUCH_MS &&
          Math.hypot(ev.clientX - lastTouch.x, ev.clientY - lastTouch.y) <= CONTEXT_TOUCH_PX;
        const fromTouch = kind === "touch" || kind === "pen" || (!kind && state !== "idle") || near;
        if (!fromTouch) return;
        ev.preventDefault();
        if (state === "pending") fire();
      },
      true,
    );
  }

  /** n rows of finger movement (positive: finger moved down). */
  private scrollRows(n: number, x: number, y: number): void {
    const term = this.term;
    if (term.buffer.active.type === "normal") {
      term.scrollLines(-n);
      return;
    }
    let seq: string;
    if (term.modes.mouseTrackingMode !== "none") {
      const screen = term.element?.querySelector(".xterm-screen") ?? this.container;
      const r = screen.getBoundingClientRect();
      const col = Math.min(term.cols, Math.max(1, Math.floor(((x - r.left) / r.width) * term.cols) + 1));
      const row = Math.min(term.rows, Math.max(1, Math.floor(((y - r.top) / r.height) * term.rows) + 1));
      seq = `\x1b[<${n > 0 ? 64 : 65};${col};${row}M`;
    } else {
      seq = keySequence(n > 0 ? "up" : "down", term.modes.applicationCursorKeysMode)!;
    }
    this.o.session.input(utf8.encode(seq.repeat(Math.abs(n))));
  }

  // ---- layout ----

  private keyboardOpen = false;

  layout(): void {
    const layoutH = document.documentElement.clientHeight;
    const vv = window.visualViewport;
    const visualH = vv ? vv.height : layoutH;
    const scale = vv ? vv.scale || 1 : 1;
    const width = document.documentElement.clientWidth;
    if (width !== this.lastWidth) {
      this.lastWidth = width;
      this.fullHeight = 0;
      this.maxKeyboard = 0;
    }
    this.fullHeight = Math.max(this.fullHeight, layoutH);
    const byVisual = layoutH - visualH * scale;
    const byLayout = this.fullHeight - layoutH;
    const focused = document.activeElement === this.term.textarea;
    this.keyboardOpen =
      this.o.traits.touch && focused && (byVisual > KEYBOARD_THRESHOLD_PX || byLayout > KEYBOARD_THRESHOLD_PX);
    if (this.keyboardOpen) this.maxKeyboard = Math.max(this.maxKeyboard, byVisual, byLayout);

    const showBar = this.keyboardOpen || this.panelExpanded;
    if (this.keybar.hidden === showBar) {
      this.keybar.hidden = !showBar;
      if (!showBar) {
        this.stopRepeat();
        this.mods.clearLocks();
        this.refreshMods();
      }
    }
    this.panel.hidden = !this.panelExpanded;
    if (this.panelExpanded) {
      const kb = this.maxKeyboard >= PANEL_MIN_KEYBOARD_PX ? this.maxKeyboard : PANEL_DEFAULT_PX;
      this.panel.style.height = `${Math.round(Math.min(kb, layoutH * PANEL_MAX_SHARE))}px`;
    }
    document.body.style.height = `${Math.round(visualH)}px`;
    if (vv && (vv.offsetTop > 0 || window.scrollY > 0) && !this.copy.isOpen()) window.scrollTo(0, 0);
    try {
      this.o.fit.fit();
    } catch {
      // not measurable yet
    }
  }

  private installLayout(): void {
    const run = () => this.layout();
    window.addEventListener("resize", run);
    window.visualViewport?.addEventListener("resize", run);
    window.visualViewport?.addEventListener("scroll", run);
    const ta = this.term.textarea!;
    ta.addEventListener("focus", () => {
      if (this.panelExpanded) {
        this.panelExpanded = false;
        this.refreshMods();
      }
      run();
    });
    ta.addEventListener("blur", run);
    run();
  }

  // ---- focus keeper ----

  private installFocusKeeper(): void {
    const ta = this.term.textarea!;
    document.addEventListener(
      "focusin",
      (ev) => {
        const t = ev.target as Element | null;
        this.wantsFocus = t === ta || !!t?.closest?.("[data-keep-focus]");
      },
      true,
    );
    const regain = () => {
      if (!this.wantsFocus || this.copy.isOpen()) return;
      ta.blur();
      this.focusTerminal();
    };
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) regain();
    });
    window.addEventListener("pageshow", (ev) => {
      if (ev.persisted) regain();
    });
    window.addEventListener("focus", regain);
  }

  setAutofill(off: boolean): void {
    const ta = this.term.textarea;
    if (!ta) return;
    if (off) ta.setAttribute("autocomplete", "off");
    else ta.removeAttribute("autocomplete");
  }
}

