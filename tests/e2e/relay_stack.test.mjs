// The whole relay path in Chromium: a console launch link logs the browser in and opens the relay
// page behind Caddy; the relay reaches the device agent over the overlay through the DERP server.
// The session survives a DERP restart and a relay restart, ends with the right text, and works
// on a phone's key bar.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, it } from "node:test";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { bothWays, launchBrowser, openLaunch, screenText, shot, typeLine, waitForText } from "./browser.mjs";
import { binsFromEnv, eventually, Stack } from "./stack.mjs";

const PROMPT = /root@e2e-dev:[^\n]*#$/m;
const DEVICE = "box-1";

describe("relay stack", () => {
  let stack, browser;
  let failed = false;
  before(async () => {
    stack = new Stack(binsFromEnv());
    try {
      await stack.start();
      await stack.addOverlayDevice(DEVICE, "100.64.0.2");
      browser = await launchBrowser();
    } catch (e) {
      failed = true;
      throw e;
    }
  });
  after(async () => {
    await browser?.close();
    if (failed && stack) console.log(stack.logs());
    await stack?.close();
    if (!failed) stack?.remove();
  });

  // A failing test keeps the work directory and prints the processes' logs.
  const test = (name, fn) =>
    it(name, async () => {
      try {
        await fn();
      } catch (e) {
        failed = true;
        throw e;
      }
    });

  // Each test has its own slot, so each gets its own shell on the device.
  async function open(slot, opts, viewer = "alice") {
    const { launch } = await stack.mint(DEVICE, { slot, viewer });
    const opened = await openLaunch(browser, launch, opts);
    await waitForText(opened.page, PROMPT, 30000);
    return opened;
  }

  test("opens from the console's link, echoes typed input, and serves its assets with matching hashes", async () => {
    const { page, problems } = await open(1);
    assert.equal(page.url(), `${stack.pageOrigin}/dt/`);
    assert.equal(await page.title(), "0.2 · #1 · root · build-box");
    await typeLine(page, "echo hello-$((6*7)) 你好");
    await waitForText(page, /^hello-42 你好$/m);
    await shot(page, "desktop.png");

    // The index names each asset with a SHA-384 integrity hash; the bytes served through Caddy match.
    const index = await stack.page("/dt/");
    assert.equal(index.status, 200);
    const html = index.body.toString("utf8");
    const tags = [...html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="([^"]+)"[^>]*?integrity="([^"]+)"/g)];
    assert.deepEqual(tags.map(([, url]) => url.replace(/[0-9a-f]{16}/, "H")).sort(), [
      "/dt/assets/app-s1-H.css",
      "/dt/assets/app-s1-H.js",
    ]);
    for (const [, url, integrity] of tags) {
      const asset = await stack.page(url);
      assert.equal(asset.status, 200, url);
      assert.equal(asset.headers["cache-control"], "public, max-age=31536000, immutable");
      assert.equal(integrity, `sha384-${createHash("sha384").update(asset.body).digest("base64")}`, url);
    }
    assert.match(index.headers["content-security-policy"], /^default-src 'none'; script-src https:\/\/127\.0\.0\.1:\d+\/dt\/assets\/;/);
    assert.deepEqual(problems, []);
  });

  test("keeps the shell through a DERP server restart and a relay restart, without losing or repeating output", async () => {
    const { page, problems, frames } = await open(2);
    await typeLine(page, "clear; for i in $(seq 1 24); do echo N$i; sleep 0.5; done; echo END");
    const counted = async () => ((await screenText(page)) ?? "").split("\n").filter((l) => /^N\d+$/.test(l)).length;
    await waitForText(page, /^N3$/m);

    // The agent and the relay reach each other only through DERP: new lines after the restart
    // came through the new server.
    await stack.restart("derp");
    const afterDerp = await counted();
    await waitForText(page, new RegExp(`^N${afterDerp + 2}$`, "m"), 30000);
    const hellosBefore = frames.filter((f) => f.type === "H").length;

    const relayEnded = await stack.restart("relay");
    await waitForText(page, /^END$/m, 60000);
    const lines = (await screenText(page)).split("\n").filter((l) => /^N\d+$/.test(l));
    assert.deepEqual(lines, Array.from({ length: 24 }, (_, i) => `N${i + 1}`));

    // The page came back to the same shell by its session id.
    const welcomes = frames.filter((f) => f.type === "W" && f.dir === "in").map((f) => f.json.sid);
    const hellos = frames.filter((f) => f.type === "H").map((f) => f.json);
    assert.ok(hellos.length > hellosBefore, "the page reconnected after the relay restart");
    assert.equal(new Set(welcomes).size, 1, `welcomes: ${welcomes}`);
    assert.equal(hellos.at(-1).resume?.sid, welcomes[0]);
    assert.ok(hellos.at(-1).resume.seq > 0);
    // With a fresh open ticket from the console, which took the launch link's login cookie.
    assert.notEqual(hellos.at(-1).ticket, hellos[0].ticket);
    await typeLine(page, "echo still-$((1+1))");
    await waitForText(page, /^still-2$/m);
    assert.deepEqual(problems, []);

    // SIGTERM with a session open is an orderly stop: sessions are not waited for.
    assert.match(stack.procs.relay.text(), /velmor relay: stopped/);
    assert.deepEqual(relayEnded, { code: 0, signal: null });
  });

  test("tells the user the session ended when the shell exits, and reopens a fresh one", async () => {
    const { page, problems, frames } = await open(3);
    await typeLine(page, "exit 3");
    await page.locator("#dt-stop").waitFor({ state: "visible", timeout: 15000 });
    assert.equal(await page.locator("#dt-stop-text").textContent(), "会话已结束(退出码 3)");
    assert.equal(await page.locator("#dt-console").textContent(), "回控制台");
    assert.equal(await page.locator("#dt-console").getAttribute("href"), `${stack.consoleOrigin}/ui/admin/devterm`);
    await shot(page, "desktop-exited.png");

    await page.locator("#dt-reopen").click();
    await page.locator("#dt-stop").waitFor({ state: "hidden" });
    await waitForText(page, PROMPT, 30000);
    const sids = frames.filter((f) => f.type === "W").map((f) => f.json.sid);
    assert.equal(sids.length, 2);
    assert.notEqual(sids[0], sids[1]);
    assert.deepEqual(problems, []);
  });

  test("on a phone, the key bar's sticky Ctrl reaches the device's shell", async () => {
    const { page, problems } = await open(4, { phone: true });
    await page.locator(".xterm-helper-textarea").focus();
    // An on-screen keyboard shrinks the layout; the key bar appears above it.
    const vp = page.viewportSize();
    await page.setViewportSize({ width: vp.width, height: vp.height - 300 });
    await page.locator("#dt-keybar").waitFor({ state: "visible" });
    const ctrl = page.locator('#dt-keybar [data-key="ctrl"]');

    await typeLine(page, "sleep 30");
    await page.waitForTimeout(300);
    await ctrl.tap();
    assert.equal(await ctrl.getAttribute("aria-pressed"), "true");
    await page.keyboard.type("c");
    await waitForText(page, /\^C\nroot@e2e-dev:[^\n]*#$/m);
    assert.equal(await ctrl.getAttribute("aria-pressed"), "false");
    await typeLine(page, "echo phone-$((2*21))");
    await waitForText(page, /^phone-42$/m);
    await shot(page, "phone.png");
    assert.deepEqual(problems, []);
  });

  // ---- the page in the field ----

  const count = (screen, re) => (screen.match(re) ?? []).length;
  // One DevTools session per page: emulation belongs to the session that set it.
  const sessions = new WeakMap();
  async function network(page, offline) {
    if (!sessions.has(page)) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Network.enable");
      sessions.set(page, cdp);
    }
    const cdp = sessions.get(page);
    await cdp.send("Network.emulateNetworkConditions", { offline, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  }

  test("input typed while offline, across a relay restart, arrives exactly once after the resume", async () => {
    const { page, problems, frames } = await open(5);
    await network(page, true);
    await stack.restart("relay");
    await page.locator("#dt-status").waitFor({ state: "visible", timeout: 15000 });
    await typeLine(page, "echo outage-$((2*3))");
    assert.match(await page.locator("#dt-status").textContent(), /待发送 21 字节/);
    const started = Date.now();
    await network(page, false);
    await waitForText(page, /^outage-6$/m, 30000);
    console.log(`e2e: back ${Date.now() - started} ms after online`);
    await typeLine(page, "echo next");
    const screen = await waitForText(page, /^next$/m);
    assert.equal(count(screen, /^outage-6$/gm), 1, screen);
    const welcomes = frames.filter((f) => f.type === "W" && f.dir === "in").map((f) => f.json.sid);
    assert.ok(welcomes.length >= 2);
    assert.equal(new Set(welcomes).size, 1, `welcomes: ${welcomes}`);
    assert.deepEqual(problems, []);
  });

  test("a socket that goes silent while the device's link stalls is replaced, and the shell resumes", async () => {
    const { page, problems, frames } = await open(1, {}, "bob");
    const agent = stack.procs[`agent-${DEVICE}`];
    const hellos = () => frames.filter((f) => f.type === "H").length;
    const before = hellos();
    process.kill(agent.pid, "SIGSTOP");
    try {
      await page.keyboard.type("x");
      await eventually("a new socket", () => hellos() > before, { timeout: 30000 });
    } finally {
      process.kill(agent.pid, "SIGCONT");
    }
    await page.locator("#dt-status").waitFor({ state: "hidden", timeout: 60000 });
    await page.keyboard.press("Control+u");
    await typeLine(page, "echo resumed-$((4+5))");
    await waitForText(page, /^resumed-9$/m, 30000);
    const welcomes = frames.filter((f) => f.type === "W" && f.dir === "in").map((f) => f.json.sid);
    assert.equal(new Set(welcomes).size, 1, `welcomes: ${welcomes}`);
    assert.deepEqual(problems, []);
  });

  test("a session taken by another tab comes back with 在此继续", async () => {
    const first = await open(1, {}, "carol");
    await typeLine(first.page, "echo first-$((1+1))");
    await waitForText(first.page, /^first-2$/m);
    const second = await open(1, {}, "carol");
    await first.page.locator("#dt-stop").waitFor({ state: "visible", timeout: 15000 });
    assert.equal(await first.page.locator("#dt-stop-text").textContent(), "已在别的标签页打开");
    await shot(first.page, "desktop-taken-over.png");
    await first.page.locator("#dt-takeback").click();
    await second.page.locator("#dt-stop").waitFor({ state: "visible", timeout: 15000 });
    assert.equal(await second.page.locator("#dt-stop-text").textContent(), "已在别的标签页打开");
    await typeLine(first.page, "echo again-$((1+2))");
    const screen = await waitForText(first.page, /^again-3$/m);
    assert.match(screen, /^first-2$/m);
    assert.deepEqual(first.problems, []);
    assert.deepEqual(second.problems, []);
  });

  test("copy, a clickable link, scroll-back search and OSC 52 through the relay", async () => {
    const { page, problems, ctx } = await open(1, {}, "dave");
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: stack.pageOrigin });
    const clip = () => page.evaluate(() => navigator.clipboard.readText());
    const clipIs = (want) => eventually(`the clipboard to hold ${want}`, async () => (await clip()) === want, { timeout: 10000 });
    const link = `${stack.pageOrigin}/dt/ping`;
    await typeLine(page, `clear; seq 1 200 | sed 's/^/line-/'; echo "open ${link} here"`);
    await waitForText(page, /^open https:/m);

    // Where a piece of the row's text is drawn (the DOM renderer's text nodes).
    const spot = (text) =>
      page.evaluate((text) => {
        const row = [...document.querySelectorAll(".xterm-rows > div")].find((r) => r.textContent.startsWith("open https:"));
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const i = n.textContent.indexOf(text);
          if (i < 0) continue;
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + text.length);
          const b = r.getBoundingClientRect();
          return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
        }
        return null;
      }, text);

    // Copy: a double-clicked word, Ctrl+Shift+C.
    const word = await spot("open");
    await page.mouse.dblclick(word.x, word.y);
    await page.keyboard.press("Control+Shift+C");
    await clipIs("open");

    // The link opens in a new window without opener.
    const at = await spot("127.0.0.1");
    await page.mouse.move(at.x, at.y);
    await page.mouse.move(at.x + 2, at.y);
    await page.waitForFunction(() => document.querySelector(".xterm-screen")?.classList.contains("xterm-cursor-pointer"), null, { timeout: 5000 });
    const [popup] = await Promise.all([ctx.waitForEvent("page"), page.mouse.click(at.x + 2, at.y)]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), link);
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.close();
    await page.bringToFront();

    // Search finds a line that scrolled away.
    await page.locator(".xterm-helper-textarea").focus();
    await page.keyboard.press("Control+Shift+F");
    await page.locator("#dt-search-input").fill("line-42");
    await page.locator("#dt-search-input").press("Enter");
    await waitForText(page, /^line-42$/m);
    await page.keyboard.press("Escape");

    // OSC 52 from the device reaches the clipboard.
    await typeLine(page, "printf '\\e]52;c;%s\\a' $(printf from-device | base64)");
    await clipIs("from-device");
    assert.deepEqual(problems, []);
  });

  test("5 MB both ways with ZMODEM through the relay, on a desktop and on a phone", async () => {
    // The device runs on this machine: its side of the files goes to a directory of its own.
    const tmp = mkdtempSync(path.join(os.tmpdir(), "velmor-e2e-transfer-"));
    const dir = path.join(tmp, "device");
    mkdirSync(dir);
    try {
      for (const [viewer, phone] of [["erin", false], ["frank", true]]) {
        const { page, problems } = await open(1, { phone }, viewer);
        // The prompt holds the long directory and wraps on a phone: wait for its end.
        await bothWays(page, { prompt: /device#$/m, dir, tmp });
        await shot(page, phone ? "phone-transfer.png" : "desktop-transfer.png");
        assert.deepEqual(problems, []);
      }
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });
});
