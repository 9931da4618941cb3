// The page when the network misbehaves, in a desktop Chromium with the network emulated through
// the DevTools protocol: input typed during an outage, reconnecting as soon as the browser is
// online again or the user asks, and a socket that goes silent without closing.
//
// Timing checks are bounds that a fault exceeds by far: a reconnect that waited out its back-off
// would take at least 12 s where the test allows 6 s.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserSuite, openSession, waitForText } from "./support.mjs";

const env = browserSuite();

/** A session whose page's network can be taken offline and back through the DevTools protocol. */
async function openWithNetwork() {
  const opened = await openSession(env);
  const cdp = await opened.page.context().newCDPSession(opened.page);
  await cdp.send("Network.enable");
  const network = (offline) =>
    cdp.send("Network.emulateNetworkConditions", { offline, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  return { ...opened, cdp, network };
}

const status = (page) => page.locator("#dt-status").textContent();
const count = (screen, re) => (screen.match(re) ?? []).length;

/** Waits until the status line names attempt n or a later one. */
async function waitForAttempt(page, n, timeout = 40000) {
  await page.waitForFunction(
    (n) => {
      const m = /第 (\d+) 次/.exec(document.getElementById("dt-status").textContent);
      return m !== null && Number(m[1]) >= n;
    },
    n,
    { timeout },
  );
}

describe("field", () => {
  it("input typed during an outage is held, shown as pending, and arrives exactly once after the resume", async () => {
    const { page, problems, network } = await openWithNetwork();
    const hellosBefore = (await env.state()).hellos.length;
    await network(true);
    await env.control({ drop: true });
    await page.locator("#dt-retry").waitFor({ state: "visible" });
    await page.keyboard.type("echo out-$((40+2))");
    await page.keyboard.press("Enter");
    assert.match(await status(page), /；待发送 19 字节$/);
    await page.waitForTimeout(1500); // a retry or two while offline
    await network(false);
    await waitForText(page, /^out-42$/m, 15000);
    await page.locator("#dt-status").waitFor({ state: "hidden" });
    await page.keyboard.type("echo next");
    await page.keyboard.press("Enter");
    const screen = await waitForText(page, /^next$/m);
    assert.equal(count(screen, /^out-42$/gm), 1, screen);
    assert.equal(count(screen, /echo out-\$\(\(40\+2\)\)$/gm), 1, screen);
    const { hellos } = await env.state();
    assert.ok(hellos.length > hellosBefore && hellos.at(-1).resume?.sid, "resumed");
    assert.deepEqual(problems, []);
  });

  it("reconnects as soon as the browser is online again, not at the end of a long back-off", async (t) => {
    const { page, problems, network } = await openWithNetwork();
    await network(true);
    await env.control({ drop: true });
    await waitForAttempt(page, 5); // the next try waits 12 to 20 s
    const started = Date.now();
    await network(false);
    await page.locator("#dt-status").waitFor({ state: "hidden", timeout: 20000 });
    const took = Date.now() - started;
    t.diagnostic(`took ${took} ms`);
    assert.ok(took < 6000, `reconnected ${took} ms after online`);
    await page.keyboard.type("echo online-ok");
    await page.keyboard.press("Enter");
    await waitForText(page, /^online-ok$/m);
    assert.deepEqual(problems, []);
  });

  it("the retry button on the status line cuts a wait short", async (t) => {
    const { page, problems } = await openSession(env);
    await env.control({ pingStatus: 503, drop: true });
    try {
      await waitForAttempt(page, 5);
    } finally {
      await env.control({ pingStatus: null });
    }
    const started = Date.now();
    await page.locator("#dt-retry").click();
    await page.locator("#dt-status").waitFor({ state: "hidden", timeout: 20000 });
    const took = Date.now() - started;
    t.diagnostic(`took ${took} ms`);
    assert.ok(took < 6000, `reconnected ${took} ms after the click`);
    assert.equal(await page.locator("#dt-retry").isHidden(), true);
    assert.deepEqual(problems, []);
  });

  it("replaces a socket that stops answering without closing, resuming the same shell", async (t) => {
    const { page, problems } = await openSession(env);
    await page.keyboard.type("echo before-$((1+1))");
    await page.keyboard.press("Enter");
    await waitForText(page, /^before-2$/m);
    const { hellos, sessions } = await env.state();
    const sid = sessions.at(-1).sid;
    await env.control({ stall: true });
    const started = Date.now();
    // Goes into the silent socket, and is lost with it: nothing tells the page whether it arrived.
    await page.keyboard.type("x");
    let took;
    for (;;) {
      const now = await env.state();
      if (now.hellos.slice(hellos.length).some((h) => h.resume?.sid === sid)) {
        took = Date.now() - started;
        break;
      }
      assert.ok(Date.now() - started < 30000, "the silent socket was never replaced");
      await page.waitForTimeout(200);
    }
    // Not before the page's threshold (SILENT_MS in engine.ts): a socket is not given up on a pause.
    t.diagnostic(`took ${took} ms`);
    assert.ok(took >= 5000, `replaced ${took} ms after the stall`);
    await page.locator("#dt-status").waitFor({ state: "hidden" });
    await page.keyboard.press("Control+u");
    await page.keyboard.type("echo after-$((1+2))");
    await page.keyboard.press("Enter");
    // The same shell: its earlier output is still there, once.
    const screen = await waitForText(page, /^after-3$/m);
    assert.equal(count(screen, /^before-2$/gm), 1, screen);
    assert.deepEqual(problems, []);
  });
});
