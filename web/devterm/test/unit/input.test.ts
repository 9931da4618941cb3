import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  KeyEventLike,
  StickyModifiers,
  barKeyOutput,
  controlChar,
  hardwareKeyInput,
  physicalKey,
  platformTraits,
  stickyTransform,
} from "../../src/keys.js";
import { buildCopyText } from "../../src/copyview.js";
import { addPreset, parsePresets, presetKey, presetProblem, removePreset, replacePreset } from "../../src/presets.js";
import { loadSettings, parseFontSize } from "../../src/settings.js";

const ESC = "\x1b";
const iphone = platformTraits("iPhone", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", 5);
const mac = platformTraits("MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 0);
const windows = platformTraits("Win32", "Mozilla/5.0 (Windows NT 10.0)", 0);

function key(k: string, mods: Partial<KeyEventLike> = {}): KeyEventLike {
  return { type: "keydown", key: k, code: "", ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods };
}

describe("physical keys", () => {
  it("maps the keys the emulator gets wrong and leaves the rest alone", () => {
    const cases: [string, KeyEventLike, typeof mac, boolean, unknown][] = [
      ["ctrl+c everywhere", key("c", { ctrlKey: true }), windows, false, { send: "\x03" }],
      ["ctrl+shift+c on a desktop copies", key("C", { ctrlKey: true, shiftKey: true }), windows, false, "copy"],
      ["ctrl+shift+v on a desktop pastes", key("V", { ctrlKey: true, shiftKey: true }), windows, false, "paste"],
      ["cmd+c on a mac copies", key("c", { metaKey: true }), mac, false, "copy"],
      ["cmd+v on a mac pastes", key("v", { metaKey: true }), mac, false, "paste"],
      ["ctrl+shift+v on a mac", key("V", { ctrlKey: true, shiftKey: true }), mac, false, "emulator"],
      ["ctrl+v", key("v", { ctrlKey: true }), windows, false, "emulator"],
      ["ctrl+shift+f searches", key("F", { ctrlKey: true, shiftKey: true }), mac, false, "search"],
      ["ctrl+shift+c on an iPhone", key("C", { ctrlKey: true, shiftKey: true }), iphone, false, { send: "\x03" }],
      ["ctrl+- on windows zooms", key("-", { ctrlKey: true }), windows, false, "browser"],
      ["ctrl+- on a mac", key("-", { ctrlKey: true }), mac, false, { send: "\x1f" }],
      ["ctrl+- on a phone", key("-", { ctrlKey: true }), iphone, false, { send: "\x1f" }],
      ["ctrl+[ ", key("[", { ctrlKey: true }), windows, false, { send: ESC }],
      ["ctrl+space", key(" ", { ctrlKey: true }), mac, false, { send: "\x00" }],
      ["ctrl+a", key("a", { ctrlKey: true }), mac, false, "emulator"],
      ["escape key of an iPad keyboard", key("UIKeyInputEscape"), iphone, false, { send: ESC }],
      ["cmd+. on an iPhone", key(".", { metaKey: true }), iphone, false, { send: ESC }],
      ["cmd+. on a mac", key(".", { metaKey: true }), mac, false, "emulator"],
      ["option+shift+a as meta", key("Å", { altKey: true, shiftKey: true, code: "KeyA" }), mac, true, { send: ESC + "A" }],
      ["option+2 as meta", key("™", { altKey: true, code: "Digit2" }), mac, true, { send: ESC + "2" }],
      ["option+shift+quote as meta", key("Æ", { altKey: true, shiftKey: true, code: "Quote" }), mac, true, { send: ESC + '"' }],
      ["option without the setting", key("å", { altKey: true, code: "KeyA" }), mac, false, "emulator"],
      ["alt on windows with the setting", key("a", { altKey: true, code: "KeyA" }), windows, true, "emulator"],
      ["option on an unmapped key", key("F1", { altKey: true, code: "F1" }), mac, true, "emulator"],
      ["key-up events", { ...key("c", { ctrlKey: true }), type: "keyup" }, mac, false, "emulator"],
    ];
    for (const [name, ev, traits, meta, want] of cases) assert.deepEqual(physicalKey(ev, traits, meta), want, name);
  });

  it("derives the platform traits", () => {
    assert.deepEqual(iphone, { appleMobile: true, apple: true, touch: true });
    assert.deepEqual(mac, { appleMobile: false, apple: true, touch: false });
    assert.deepEqual(platformTraits("MacIntel", "", 5), { appleMobile: true, apple: true, touch: true });
    assert.deepEqual(platformTraits("Linux armv8l", "Android", 5), { appleMobile: false, apple: false, touch: true });
  });
});

describe("hardware keys while the key panel has the focus", () => {
  it("reach the terminal as the emulator would send them", () => {
    const cases: [string, KeyEventLike, boolean, string | null][] = [
      ["a letter", key("a"), false, "a"],
      ["a shifted letter", key("A", { shiftKey: true }), false, "A"],
      ["a CJK character", key("你"), false, "你"],
      ["enter", key("Enter"), false, "\r"],
      ["backspace", key("Backspace"), false, "\x7f"],
      ["tab and shift+tab", key("Tab", { shiftKey: true }), false, ESC + "[Z"],
      ["escape", key("Escape"), false, ESC],
      ["up", key("ArrowUp"), false, ESC + "[A"],
      ["up in application cursor mode", key("ArrowUp"), true, ESC + "OA"],
      ["F5", key("F5"), false, ESC + "[15~"],
      ["ctrl+a", key("a", { ctrlKey: true }), false, "\x01"],
      ["ctrl+c", key("c", { ctrlKey: true }), false, "\x03"],
      ["alt+b", key("b", { altKey: true }), false, ESC + "b"],
      ["alt+left", key("ArrowLeft", { altKey: true }), false, ESC + ESC + "[D"],
      ["shift alone", key("Shift", { shiftKey: true }), false, null],
      ["cmd shortcuts stay the browser's", key("r", { metaKey: true }), false, null],
      ["ctrl with a key without a control character", key("1", { ctrlKey: true }), false, null],
    ];
    for (const [name, ev, appCursor, want] of cases) assert.equal(hardwareKeyInput(ev, windows, false, appCursor), want, name);
  });
});

describe("control characters", () => {
  it("follows the table", () => {
    const cases: [string, string | null][] = [
      ["a", "\x01"], ["Z", "\x1a"], ["@", "\x00"], ["?", "\x7f"], ["[", "\x1b"], ["]", "\x1d"],
      ["\\", "\x1c"], [" ", "\x00"], ["^", "\x1e"], ["6", "\x1e"], ["_", "\x1f"], ["-", "\x1f"], ["1", null], ["é", null],
    ];
    for (const [c, want] of cases) assert.equal(controlChar(c), want, c);
  });
});

describe("sticky modifiers", () => {
  it("arms on a tap, locks on a quick second tap, and turns off otherwise", () => {
    const m = new StickyModifiers();
    m.tap("ctrl", 0);
    assert.equal(m.state.ctrl, "armed");
    m.tap("ctrl", 351);
    assert.equal(m.state.ctrl, "off");
    m.tap("ctrl", 1000);
    m.tap("ctrl", 1350);
    assert.equal(m.state.ctrl, "locked");
    m.tap("ctrl", 1400);
    assert.equal(m.state.ctrl, "off");
  });

  it("an armed Ctrl applies to one typed key, a locked one to every key", () => {
    const m = new StickyModifiers();
    m.tap("ctrl", 0);
    assert.equal(stickyTransform("c", m), "\x03");
    assert.equal(m.state.ctrl, "off");
    assert.equal(stickyTransform("c", m), "c");
    m.tap("ctrl", 1000);
    m.tap("ctrl", 1100);
    assert.equal(stickyTransform("a", m) + stickyTransform("b", m), "\x01\x02");
    assert.equal(m.state.ctrl, "locked");
    m.clearLocks();
    assert.equal(m.state.ctrl, "off");
  });

  it("transforms by the shape of the data", () => {
    const cases: [string[], string, string, string[]][] = [
      // [taps, data, output, states after]
      [["alt"], "x", ESC + "x", ["off", "off"]],
      [["ctrl", "alt"], "x", ESC + "\x18", ["off", "off"]],
      [["ctrl"], ESC + "[A", ESC + "[A", ["armed", "off"]], // a cursor key keeps the modifier
      [["ctrl"], ESC + "x", ESC + "\x18", ["off", "off"]],
      [["alt"], ESC + "x", ESC + "x", ["off", "off"]],
      [["ctrl"], ESC + "[200~pasted" + ESC + "[201~", ESC + "[200~pasted" + ESC + "[201~", ["off", "off"]],
      [["ctrl"], "hello", "hello", ["off", "off"]],
      [["ctrl"], "é", "é", ["off", "off"]],
      [["alt"], "😀", ESC + "😀", ["off", "off"]],
    ];
    for (const [taps, data, want, after] of cases) {
      const m = new StickyModifiers();
      taps.forEach((t, i) => m.tap(t as "ctrl" | "alt", i * 1000));
      assert.equal(stickyTransform(data, m), want, JSON.stringify(data));
      assert.deepEqual([m.state.ctrl, m.state.alt], after, JSON.stringify(data));
    }
  });

  it("bar keys: Alt prefixes sequences, Ctrl is only consumed, letters become controls", () => {
    const m = new StickyModifiers();
    m.tap("alt", 0);
    assert.equal(barKeyOutput("up", m, false), ESC + ESC + "[A");
    m.tap("alt", 1000);
    assert.equal(barKeyOutput("up", m, true), ESC + ESC + "OA");
    m.tap("ctrl", 2000);
    assert.equal(barKeyOutput("pgdn", m, false), ESC + "[6~");
    assert.equal(m.state.ctrl, "off");
    m.tap("alt", 3000);
    assert.equal(barKeyOutput("ctrl-c", m, false), ESC + "\x03");
    assert.equal(barKeyOutput("ctrl-c", m, false), "\x03");
    m.tap("ctrl", 4000);
    assert.equal(barKeyOutput("backslash", m, false), "\x1c");
    const seqs: [string, boolean, string][] = [
      ["home", true, ESC + "OH"], ["end", false, ESC + "[F"], ["del", false, ESC + "[3~"], ["ins", false, ESC + "[2~"],
      ["bksp", false, "\x7f"], ["enter", false, "\r"], ["btab", false, ESC + "[Z"], ["ctrlend", false, ESC + "[1;5F"],
      ["f1", false, ESC + "OP"], ["f4", false, ESC + "OS"], ["f5", false, ESC + "[15~"], ["f11", false, ESC + "[23~"],
      ["f12", false, ESC + "[24~"], ["esc", false, ESC], ["tab", false, "\t"], ["pipe", false, "|"], ["dquote", false, '"'],
    ];
    for (const [id, app, want] of seqs) assert.equal(barKeyOutput(id, new StickyModifiers(), app), want, id);
  });
});

describe("copy text", () => {
  it("joins wrapped rows, trims, neutralises bidi controls and maps the anchor", () => {
    const rows = [
      { text: "$ ls   ", wrapped: false },
      { text: "aaaa", wrapped: false },
      { text: "bbbb", wrapped: true },
      { text: "evil\u202Etxt.exe", wrapped: false },
      { text: "", wrapped: false },
      { text: "  ", wrapped: false },
    ];
    assert.deepEqual(buildCopyText(rows, 2), { lines: ["$ ls", "aaaabbbb", "evil\uFFFDtxt.exe"], anchor: 1 });
    assert.deepEqual(buildCopyText(rows, 5), { lines: ["$ ls", "aaaabbbb", "evil\uFFFDtxt.exe"], anchor: 2 });
    const many = Array.from({ length: 120 }, (_, i) => ({ text: `line ${i}`, wrapped: false }));
    assert.equal(buildCopyText(many, 0).lines.length, 120);
  });
});

describe("presets", () => {
  it("keys presets by a usable device id", () => {
    assert.equal(presetKey("dev-1"), "devterm.presets.dev-1");
    assert.equal(presetKey("a" + "b".repeat(127)), "devterm.presets.a" + "b".repeat(127));
    for (const bad of ["", "-dev", "a" + "b".repeat(128), "dev/1", "dev 1"]) assert.equal(presetKey(bad), null, bad);
  });

  it("checks texts", () => {
    const cases: [string, string | null][] = [
      ["ls -la", null],
      ["   ", "预设不能为空"],
      ["x".repeat(512), null],
      ["x".repeat(513), "预设最长 512 个字符"],
      ["a\tb", "预设不能含换行、Tab、ESC 等控制字符或看不见的字符"],
      ["a\u200Bb", "预设不能含换行、Tab、ESC 等控制字符或看不见的字符"],
      ["a\u2028b", "预设不能含换行、Tab、ESC 等控制字符或看不见的字符"],
      ["a\uE000", "预设不能含换行、Tab、ESC 等控制字符或看不见的字符"],
      ["a\uD800", "预设不能含换行、Tab、ESC 等控制字符或看不见的字符"],
      ["cd /srv && docker ps", null],
    ];
    for (const [text, want] of cases) assert.equal(presetProblem(text), want, JSON.stringify(text));
  });

  it("adds up to eight, refuses repeats, edits and deletes against the fresh list", () => {
    let list: string[] = [];
    for (let i = 1; i <= 8; i++) {
      const r = addPreset(list, `cmd ${i}`);
      assert.ok("list" in r);
      list = r.list;
    }
    assert.deepEqual(addPreset(list, "cmd 9"), { error: "每台设备最多 8 条预设" });
    assert.deepEqual(addPreset(list.slice(0, 2), "cmd 1"), { error: "已有同样的预设" });
    assert.deepEqual(replacePreset(list, "cmd 2", "cmd 3"), { error: "已有同样的预设" });
    assert.deepEqual(replacePreset(list, "gone", "new"), { error: "这条预设已在别的页面里改动或删除,请重新选择" });
    const edited = replacePreset(list, "cmd 2", "cmd two");
    assert.ok("list" in edited && edited.list[1] === "cmd two");
    assert.deepEqual(removePreset(["a", "b"], "a"), ["b"]);
  });

  it("reads stored lists defensively", () => {
    assert.deepEqual(parsePresets(null), []);
    assert.deepEqual(parsePresets("{}"), []);
    assert.deepEqual(parsePresets("not json"), []);
    assert.deepEqual(parsePresets('["a", "a", 3, "", "b\\tc", "d"]'), ["a", "d"]);
    const ten = JSON.stringify(Array.from({ length: 10 }, (_, i) => `p${i}`));
    assert.equal(parsePresets(ten).length, 8);
    assert.deepEqual(parsePresets(JSON.stringify(["x"]) + " ".repeat(24602 - 5)), ["x"]);
    assert.deepEqual(parsePresets(JSON.stringify(["x"]) + " ".repeat(24602 - 4)), []);
  });
});

describe("settings", () => {
  it("ignores unusable stored values", () => {
    for (const raw of ["9", "25", "014", "1e1", "", " 12"]) assert.equal(parseFontSize(raw), 14, raw);
    assert.equal(parseFontSize("10"), 10);
    assert.equal(parseFontSize("24"), 24);
    const stored: Record<string, string> = {
      "devterm.optionAsMeta": "1",
      "devterm.autofillOff": "true",
      "devterm.theme": "neon",
      "devterm.fontFamily": "menlo",
      "devterm.fontSize": "18",
    };
    assert.deepEqual(loadSettings((k) => stored[k] ?? null), {
      optionAsMeta: true,
      autofillOff: false,
      theme: "default",
      fontFamily: "menlo",
      fontSize: 18,
      copyOnSelect: false,
      osc52: true,
    });
    const clip = loadSettings((k) => ({ "devterm.copyOnSelect": "1", "devterm.osc52": "0" })[k] ?? null);
    assert.deepEqual([clip.copyOnSelect, clip.osc52], [true, false]);
  });
});
