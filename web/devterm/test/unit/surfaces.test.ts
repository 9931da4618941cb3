import assert from "node:assert/strict";
import { describe, it, mock } from "node:test";

// Just enough of the DOM for the key bar: elements with attributes, children and listeners.
type Listener = (ev: unknown) => void;
class FakeEl {
  listeners = new Map<string, Listener[]>();
  attrs = new Map<string, string>();
  children: FakeEl[] = [];
  style: Record<string, string> = {};
  textContent = "";
  hidden = false;
  scrollLeft = 0;
  className = "";
  tabIndex = 0;
  private classes = new Set<string>();
  classList = {
    add: (c: string) => this.classes.add(c),
    remove: (c: string) => this.classes.delete(c),
    toggle: (c: string, on?: boolean) => ((on ?? !this.classes.has(c)) ? this.classes.add(c) : this.classes.delete(c)),
    contains: (c: string) => this.classes.has(c),
  };
  setAttribute(k: string, v: string) {
    this.attrs.set(k, v);
  }
  getAttribute(k: string) {
    return this.attrs.get(k) ?? null;
  }
  removeAttribute(k: string) {
    this.attrs.delete(k);
  }
  append(...c: FakeEl[]) {
    this.children.push(...c);
  }
  replaceChildren(...c: FakeEl[]) {
    this.children = c;
  }
  addEventListener(type: string, fn: Listener) {
    (this.listeners.get(type) ?? this.listeners.set(type, []).get(type)!).push(fn);
  }
  focus() {}
  fire(type: string) {
    for (const fn of this.listeners.get(type) ?? []) fn({ preventDefault() {}, stopPropagation() {} });
  }
  all(): FakeEl[] {
    return [this, ...this.children.flatMap((c) => c.all())];
  }
}

const byId = new Map<string, FakeEl>();
const win = new FakeEl();
const doc = Object.assign(new FakeEl(), {
  getElementById: (id: string) => byId.get(id) ?? byId.set(id, new FakeEl()).get(id)!,
  createElement: () => new FakeEl(),
});
Object.assign(globalThis, { document: doc, window: win });
byId.set("dt-copy", Object.assign(new FakeEl(), { hidden: true }));

async function keyBar() {
  const { Surfaces } = await import("../../src/surfaces.js");
  const sent: string[] = [];
  const surfaces = new Surfaces({
    term: { focus() {}, scrollToBottom() {}, modes: { applicationCursorKeysMode: false }, textarea: new FakeEl() },
    fit: {},
    session: { ready: () => true, input: (b: Uint8Array) => sent.push(new TextDecoder().decode(b)) },
    traits: { appleMobile: false, apple: false, touch: true },
    optionAsMeta: () => false,
    colors: () => ({ background: "", foreground: "", fontFamily: "", fontSize: 14 }),
  } as never) as unknown as { buildKeybar(): void };
  surfaces.buildKeybar();
  const key = (k: string) => doc.getElementById("dt-keybar").all().find((e) => e.getAttribute("data-key") === k)!;
  return { sent, key };
}

describe("held keys", () => {
  it("the click that ends a repeating hold is not a press; a hold ended without one costs the next key nothing", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const { sent, key } = await keyBar();
      const left = key("left");
      const esc = key("esc");
      left.fire("pointerdown");
      mock.timers.tick(500); // repeated once, at 400 ms
      win.fire("pointerup");
      left.fire("click");
      assert.deepEqual(sent, ["\x1b[D"]);

      // The finger slides off and the key bar scrolls: the hold ends with no click on the key.
      left.fire("pointerdown");
      mock.timers.tick(500);
      win.fire("pointercancel");
      esc.fire("pointerdown");
      esc.fire("click");
      assert.deepEqual(sent, ["\x1b[D", "\x1b[D", "\x1b"]);
    } finally {
      mock.timers.reset();
    }
  });
});
