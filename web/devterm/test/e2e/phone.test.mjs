// The page on an emulated iPhone (touch points, iPhone user agent): the key
// bar with sticky Ctrl, key repeat targets, and the long-press copy view.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserSuite, openSession, screenText, shot, waitForText } from "./support.mjs";

const env = browserSuite();

/** Shrinks the layout as an on-screen keyboard that resizes the page would. */
async function showKeyboard(page) {
  const vp = page.viewportSize();
  await page.setViewportSize({ width: vp.width, height: vp.height - 300 });
  await page.locator("#dt-keybar").waitFor({ state: "visible" });
}

const key = (page, id) => page.locator(`#dt-keybar [data-key="${id}"]`);

async function longPress(page, selector, ms) {
  const box = await page.locator(selector).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 3;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
  await page.waitForTimeout(ms);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

describe("phone", () => {
  it("shows the key bar with the keyboard; sticky and locked Ctrl reach the shell", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    assert.equal(await page.locator("#dt-keybar").isHidden(), true);
    await page.locator(".xterm-helper-textarea").focus();
    await showKeyboard(page);
    assert.equal(await page.locator("#dt-keybar .dt-page").getAttribute("aria-label"), "键组:常用,点按切换");
    assert.equal(await key(page, "left").getAttribute("aria-label"), "左方向键");

    // An armed Ctrl turns the next typed "c" into an interrupt, then releases.
    await page.keyboard.type("sleep 30");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    await key(page, "ctrl").tap();
    assert.equal(await key(page, "ctrl").getAttribute("aria-pressed"), "true");
    await page.keyboard.type("c");
    await waitForText(page, /\^C\n.*tester@harness:~\$$/m);
    assert.equal(await key(page, "ctrl").getAttribute("aria-pressed"), "false");

    // A locked Ctrl applies to every key until it is tapped off.
    await page.keyboard.type("cat -v");
    await page.keyboard.press("Enter");
    await key(page, "ctrl").evaluate((b) => {
      b.click();
      b.click();
    });
    assert.equal(await key(page, "ctrl").getAttribute("aria-label"), "Ctrl,已锁定");
    await page.keyboard.type("ab");
    await key(page, "ctrl").tap();
    assert.equal(await key(page, "ctrl").getAttribute("aria-pressed"), "false");
    await page.keyboard.press("Enter");
    await waitForText(page, /^\^A\^B$/m);
    await key(page, "ctrl").tap();
    await page.keyboard.type("d"); // Ctrl+D ends cat
    await waitForText(page, /\^A\^B\n.*tester@harness:~\$$/m);

    // The up arrow of the bar recalls the last command.
    await key(page, "up").tap();
    await waitForText(page, /tester@harness:~\$ cat -v$/m);

    // Switching pages keeps the fixed keys and shows the next page.
    await page.locator("#dt-keybar .dt-page").tap();
    assert.equal(await page.locator("#dt-keybar .dt-page").textContent(), "编辑");
    assert.equal(await key(page, "pgup").textContent(), "PgUp");
    await page.locator("#dt-keybar .dt-page").tap();
    await shot(page, "phone-keybar-symbols.png");
    await page.locator("#dt-keybar .dt-page").tap();
    await shot(page, "phone-keybar.png");
    assert.deepEqual(problems, []);
  });

  it("opens the key panel from the bar and sends its keys", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    await page.locator(".xterm-helper-textarea").focus();
    await showKeyboard(page);
    await page.keyboard.type("echo panel");
    await key(page, "more").tap();
    await page.locator("#dt-kbpanel").waitFor({ state: "visible" });
    assert.equal(await key(page, "more").textContent(), "⌨");
    const titles = await page.locator("#dt-kbpanel h3").allTextContents();
    assert.deepEqual(titles, ["编辑", "方向 / 翻页", "Ctrl + 字母", "功能键", "符号"]);
    assert.notEqual(await page.evaluate(() => document.activeElement?.className), "xterm-helper-textarea");
    await page.locator('#dt-kbpanel [data-key="enter"]').tap();
    await waitForText(page, /^panel$/m);
    await shot(page, "phone-panel.png");
    // A keyboard that is plugged in types on while the panel holds the focus.
    await page.keyboard.type("echo hw-$((5*5))");
    await page.keyboard.press("Enter");
    await waitForText(page, /^hw-25$/m);
    assert.equal(await page.locator("#dt-kbpanel").isVisible(), true);
    // The panel's search entry opens the search bar in place of the panel.
    await page.locator('#dt-kbpanel [data-key="search"]').tap();
    await page.locator("#dt-search").waitFor({ state: "visible" });
    await page.locator("#dt-search-input").fill("hw-25");
    await page.locator("#dt-search-input").press("Enter");
    assert.match(await page.locator("#dt-search-count").textContent(), /^1 \/ \d+$/);
    await page.locator("#dt-search-close").tap();
    await key(page, "more").tap();
    await page.locator("#dt-kbpanel").waitFor({ state: "visible" });
    await page.locator("#dt-kbpanel .dt-kbpanel-head button").tap();
    await page.locator("#dt-kbpanel").waitFor({ state: "hidden" });
    assert.deepEqual(problems, []);
  });

  it("long press opens the copy view with the buffer; copy all reports the lines", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    await page.keyboard.type("seq 1 5");
    await page.keyboard.press("Enter");
    await waitForText(page, /^5$/m);
    await longPress(page, "#dt-term", 800);
    await page.locator("#dt-copy").waitFor({ state: "visible" });
    const text = await page.locator("#dt-copy-text").textContent();
    assert.match(text, /tester@harness:~\$ seq 1 5\n1\n2\n3\n4\n5\ntester@harness:~\$$/);
    const lines = text.split("\n").length;
    await page.locator("#dt-copy-all").tap();
    await page.locator("#dt-toast").waitFor({ state: "visible" });
    assert.equal(await page.locator("#dt-toast").textContent(), `已复制 ${lines} 行`);
    // The toast stays clear of the view's buttons.
    const toastBox = await page.locator("#dt-toast").boundingBox();
    for (const id of ["#dt-copy-sel", "#dt-copy-all", "#dt-copy-done"]) {
      const b = await page.locator(id).boundingBox();
      const apart = toastBox.y >= b.y + b.height || b.y >= toastBox.y + toastBox.height ||
        toastBox.x >= b.x + b.width || b.x >= toastBox.x + toastBox.width;
      assert.ok(apart, `toast ${JSON.stringify(toastBox)} covers ${id} ${JSON.stringify(b)}`);
    }
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
    await shot(page, "phone-copy.png");
    await page.locator("#dt-copy-done").tap();
    await page.locator("#dt-copy").waitFor({ state: "hidden" });
    assert.equal(await screenText(page).then((s) => s.includes("seq 1 5")), true);
    assert.deepEqual(problems, []);
  });

  it("a one-finger drag scrolls the shell's scroll-back", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    await page.keyboard.type("seq 1 200");
    await page.keyboard.press("Enter");
    await waitForText(page, /^200$/m);
    const box = await page.locator("#dt-term").boundingBox();
    const x = box.x + box.width / 2;
    const cdp = await page.context().newCDPSession(page);
    let y = box.y + 60;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
    for (let i = 0; i < 20; i++) {
      y += 20;
      await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
    }
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await page.waitForTimeout(300);
    const screen = await screenText(page);
    assert.doesNotMatch(screen, /^200$/m, "the view moved back");
    assert.equal(await page.locator("#dt-copy").isHidden(), true);
    assert.deepEqual(problems, []);
  });

  it("tells about a silent relay on its own status line and reconnects when it answers again", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    await page.locator("#dt-settings-btn").tap();
    await page.locator("#dt-settings").waitFor({ state: "visible" });
    await shot(page, "phone-settings.png");
    await page.locator("#dt-settings-btn").tap();
    await env.control({ pingStatus: 503, drop: true });
    try {
      await page.locator("#dt-status").waitFor({ state: "visible" });
      // the drop itself retries plainly; the next probe finds the relay silent
      await page.waitForFunction(() => /连不上/.test(document.getElementById("dt-status").textContent), null, { timeout: 15000 });
      assert.match(await page.locator("#dt-status").textContent(), /^中转 hk-1 连不上，重连中\(第 \d+ 次\)$/);
      await shot(page, "phone-reconnecting.png");
    } finally {
      await env.control({ pingStatus: null });
    }
    await page.locator("#dt-status").waitFor({ state: "hidden", timeout: 20000 });
    await page.keyboard.type("echo back");
    await page.keyboard.press("Enter");
    await waitForText(page, /^back$/m);
    assert.deepEqual(problems, []);
  });

  it("holding a repeating key of the bar repeats it; its closing click is not an extra press", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    await page.locator(".xterm-helper-textarea").focus();
    await showKeyboard(page);
    await page.keyboard.type("cat -v");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    await longPress(page, '#dt-keybar [data-key="left"]', 1000);
    await page.keyboard.press("Enter");
    const line = (await waitForText(page, /^(\^\[\[D)+$/m)).split("\n").find((l) => l.startsWith("^[[D"));
    const presses = line.split("^[[D").length - 1;
    // first repeat at 400 ms, then every 60 ms: 11 within a second (fewer when timers run late)
    assert.ok(presses >= 6 && presses <= 11, `${presses} presses`);
    assert.deepEqual(problems, []);
  });

  it("in a full-screen program that tracks the mouse, a drag sends SGR wheel reports at the finger's cell", async () => {
    const { page, problems } = await openSession(env, { phone: true });
    await page.keyboard.type("printf '\\e[?1049h\\e[?1000h\\e[?1006h'; cat -v");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(500);
    const box = await page.locator("#dt-term").boundingBox();
    const rows = await page.locator(".xterm-rows > div").count();
    const rowHeight = (await page.locator("#dt-term").evaluate((e) => e.clientHeight)) / rows;
    const cdp = await page.context().newCDPSession(page);
    const x = box.x + 40;
    let y = box.y + 100;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
    for (let i = 1; i <= 7; i++) {
      y += rowHeight / 2; // 3.5 rows downwards in all
      await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
    }
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await page.keyboard.press("Enter");
    const screen = await waitForText(page, /\^\[\[<6[45];/);
    // The terminal's echo of the reports and cat's copy of them are the same line; which of them
    // is on the screen by the time it is read depends on the machine's speed.
    const line = screen.split("\n").find((l) => /\^\[\[<6[45];/.test(l));
    const reports = line.match(/\^\[\[<\d+;\d+;\d+M/g);
    assert.equal(reports.length, 3, screen);
    for (const r of reports) {
      const [, button, col, row] = /<(\d+);(\d+);(\d+)M/.exec(r).map(Number);
      assert.equal(button, 64); // finger down: wheel up
      assert.ok(col >= 1 && col <= 6, `col ${col}`);
      assert.ok(row >= 2 && row <= Math.ceil((y - box.y) / rowHeight) + 1, `row ${row}`);
    }
    assert.deepEqual(problems, []);
  });
});
