// The settings panel: keyboard options, theme, font, and per-device presets.

import type { Terminal } from "@xterm/xterm";
import { byId, el, utf8 } from "./dom.js";
import { localGet, localSet } from "./storage.js";
import {
  KEY_AUTOFILL_OFF,
  KEY_COPY_ON_SELECT,
  KEY_OSC52,
  KEY_FONT_FAMILY,
  KEY_FONT_SIZE,
  KEY_OPTION_META,
  KEY_THEME,
  MAX_FONT_SIZE,
  MIN_FONT_SIZE,
  Settings,
  clampFontSize,
  fontStackOf,
  themeOf,
} from "./settings.js";
import {
  MAX_PRESETS,
  PresetChange,
  addPreset,
  parsePresets,
  presetKey,
  presetProblem,
  removePreset,
  replacePreset,
} from "./presets.js";

const PAGE_BG = "#111418";
const PAGE_FG = "#d8dee9";

export interface SettingsHost {
  term: Terminal;
  refit(): void;
  setAutofill(off: boolean): void;
  session: { input(bytes: Uint8Array): void };
  focusTerminal(): void;
}

export class SettingsPanel {
  private readonly panel = byId("dt-settings");
  private readonly button = byId<HTMLButtonElement>("dt-settings-btn");
  private readonly meta = byId<HTMLInputElement>("dt-opt-meta");
  private readonly autofill = byId<HTMLInputElement>("dt-opt-autofill");
  private readonly copySel = byId<HTMLInputElement>("dt-opt-copysel");
  private readonly osc52 = byId<HTMLInputElement>("dt-opt-osc52");
  private readonly theme = byId<HTMLSelectElement>("dt-theme");
  private readonly font = byId<HTMLSelectElement>("dt-font");
  private readonly size = byId<HTMLSelectElement>("dt-font-size");
  private readonly dec = byId<HTMLButtonElement>("dt-font-dec");
  private readonly inc = byId<HTMLButtonElement>("dt-font-inc");
  private presetStorageKey: string | null = null;
  private deviceKnown = false;
  private editing: string | null = null;

  constructor(
    readonly settings: Settings,
    private readonly host: SettingsHost,
  ) {}

  install(): void {
    for (let n = MIN_FONT_SIZE; n <= MAX_FONT_SIZE; n++) this.size.append(el("option", { value: String(n) }, String(n)));
    this.button.addEventListener("click", () => this.toggle());
    document.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && !this.panel.hidden) this.toggle(false);
    });

    this.meta.checked = this.settings.optionAsMeta;
    this.autofill.checked = this.settings.autofillOff;
    this.copySel.checked = this.settings.copyOnSelect;
    this.osc52.checked = this.settings.osc52;
    this.copySel.addEventListener("change", () => {
      this.settings.copyOnSelect = this.copySel.checked;
      localSet(KEY_COPY_ON_SELECT, this.copySel.checked ? "1" : "0");
    });
    this.osc52.addEventListener("change", () => {
      this.settings.osc52 = this.osc52.checked;
      localSet(KEY_OSC52, this.osc52.checked ? "1" : "0");
    });
    this.theme.value = this.settings.theme;
    this.font.value = this.settings.fontFamily;
    this.meta.addEventListener("change", () => {
      this.settings.optionAsMeta = this.meta.checked;
      localSet(KEY_OPTION_META, this.meta.checked ? "1" : "0");
    });
    this.autofill.addEventListener("change", () => {
      this.settings.autofillOff = this.autofill.checked;
      localSet(KEY_AUTOFILL_OFF, this.autofill.checked ? "1" : "0");
      this.host.setAutofill(this.autofill.checked);
    });
    this.theme.addEventListener("change", () => {
      this.settings.theme = themeOf(this.theme.value).id;
      localSet(KEY_THEME, this.settings.theme);
      this.apply();
    });
    this.font.addEventListener("change", () => {
      this.settings.fontFamily = this.font.value;
      localSet(KEY_FONT_FAMILY, this.font.value);
      this.apply();
    });
    this.size.addEventListener("change", () => this.setSize(Number(this.size.value)));
    this.dec.addEventListener("click", () => this.setSize(this.settings.fontSize - 1));
    this.inc.addEventListener("click", () => this.setSize(this.settings.fontSize + 1));
    this.installPresets();
    this.apply();
    this.host.setAutofill(this.settings.autofillOff);
  }

  toggle(show = this.panel.hidden): void {
    this.panel.hidden = !show;
    this.button.setAttribute("aria-expanded", show ? "true" : "false");
    if (!show) this.host.focusTerminal();
  }

  private setSize(n: number): void {
    this.settings.fontSize = clampFontSize(n);
    localSet(KEY_FONT_SIZE, String(this.settings.fontSize));
    this.apply();
  }

  /** Colours and font of the terminal (the page colours under the default theme). */
  colors(): { background: string; foreground: string; fontFamily: string; fontSize: number } {
    const c = themeOf(this.settings.theme).colors;
    return {
      background: c ? c.background : PAGE_BG,
      foreground: c ? c.foreground : PAGE_FG,
      fontFamily: fontStackOf(this.settings.fontFamily),
      fontSize: this.settings.fontSize,
    };
  }

  apply(): void {
    const t = themeOf(this.settings.theme);
    const opts = this.host.term.options;
    opts.theme = t.colors ? { ...t.colors } : {};
    opts.minimumContrastRatio = t.minimumContrastRatio;
    opts.fontFamily = fontStackOf(this.settings.fontFamily);
    opts.fontSize = this.settings.fontSize;
    byId("dt-term").style.background = t.colors ? t.colors.background : "#000000";
    this.size.value = String(this.settings.fontSize);
    this.dec.disabled = this.settings.fontSize <= MIN_FONT_SIZE;
    this.inc.disabled = this.settings.fontSize >= MAX_FONT_SIZE;
    this.host.refit();
  }

  // ---- presets ----

  private readonly hint = byId("dt-preset-hint");
  private readonly list = byId("dt-preset-list");
  private readonly input = byId<HTMLInputElement>("dt-preset-input");
  private readonly add = byId<HTMLButtonElement>("dt-preset-add");
  private readonly cancel = byId<HTMLButtonElement>("dt-preset-cancel");
  private readonly enter = byId<HTMLInputElement>("dt-preset-enter");
  private readonly count = byId("dt-preset-count");
  private readonly error = byId("dt-preset-error");

  private installPresets(): void {
    this.enter.checked = false;
    this.add.addEventListener("click", () => this.save());
    this.input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" && !ev.isComposing) {
        ev.preventDefault();
        this.save();
      }
    });
    this.cancel.addEventListener("click", () => this.endEdit());
    this.renderPresets();
  }

  /** The device of the current open ticket, handed over at every connect. */
  setDevice(deviceId: string): void {
    this.deviceKnown = true;
    const key = presetKey(deviceId);
    if (key !== this.presetStorageKey) this.endEdit(false);
    this.presetStorageKey = key;
    this.renderPresets();
  }

  private stored(): string[] {
    return this.presetStorageKey ? parsePresets(localGet(this.presetStorageKey)) : [];
  }

  private showError(msg: string): void {
    this.error.textContent = msg;
    this.error.hidden = msg === "";
  }

  private save(): void {
    if (!this.presetStorageKey) return;
    const fresh = this.stored();
    const text = this.input.value;
    const change: PresetChange =
      this.editing === null ? addPreset(fresh, text) : replacePreset(fresh, this.editing, text);
    if ("error" in change) {
      this.showError(change.error);
      return;
    }
    localSet(this.presetStorageKey, JSON.stringify(change.list));
    this.endEdit(false);
    this.renderPresets();
  }

  private endEdit(render = true): void {
    this.editing = null;
    this.input.value = "";
    this.add.textContent = "添加";
    this.cancel.hidden = true;
    this.showError("");
    if (render) this.renderPresets();
  }

  private renderPresets(): void {
    const key = this.presetStorageKey;
    const items = this.stored();
    if (!this.deviceKnown) this.hint.textContent = "连上设备之后才能用预设输入";
    else if (!key) this.hint.textContent = "取不到这台设备的标识,预设输入不可用";
    else this.hint.textContent = "点一条把文字发到终端(不自动回车);只存在本浏览器、按设备分开";
    this.input.disabled = !key;
    this.add.disabled = !key;
    this.count.textContent = key ? `${items.length} / ${MAX_PRESETS}` : "";
    this.list.replaceChildren(
      ...items.map((text) => {
        const li = el("li");
        const send = el("button", { type: "button", class: "dt-btn dt-preset-send", title: text }, text);
        send.addEventListener("click", () => this.send(text));
        const edit = el("button", { type: "button", class: "dt-btn", title: "修改这条", "aria-label": "修改这条" }, "✎");
        edit.addEventListener("click", () => {
          this.editing = text;
          this.input.value = text;
          this.add.textContent = "保存";
          this.cancel.hidden = false;
          this.showError("");
          this.input.focus();
        });
        const del = el("button", { type: "button", class: "dt-btn", title: "删除这条", "aria-label": "删除这条" }, "✕");
        del.addEventListener("click", () => {
          if (!this.presetStorageKey) return;
          localSet(this.presetStorageKey, JSON.stringify(removePreset(this.stored(), text)));
          if (this.editing === text) this.endEdit(false);
          this.renderPresets();
        });
        li.append(send, edit, del);
        return li;
      }),
    );
  }

  private send(text: string): void {
    if (presetProblem(text) !== null) return;
    this.host.session.input(utf8.encode(this.enter.checked ? text + "\r" : text));
    this.host.focusTerminal();
  }
}
