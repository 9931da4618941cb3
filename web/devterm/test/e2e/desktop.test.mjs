// The page in a desktop Chromium: connect and type, resume after a dropped
// socket, renewal after a spent ticket, stop texts, and a clean CSP.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import WebSocket from "ws";
import { PROMPT, browserSuite, openPage, openSession, screenText, shot, typeLine, waitForText } from "./support.mjs";

const env = browserSuite();

const stopText = (page) => page.locator("#dt-stop-text").textContent();

describe("desktop", () => {
  it("connects, shows the title, drops the tickets from the address, and runs commands", async () => {
    const { page, problems } = await openSession(env);
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).hash, "/dt/");
    assert.equal(await page.title(), "3.17 · #1 · tester · build-box");
    assert.equal(await page.locator("#dt-title").getAttribute("title"), "build-box · hk-1");
    assert.ok(await page.evaluate(() => sessionStorage.getItem("devterm.renew")));
    await typeLine(page, "echo hello-$((6*7)) 你好");
    await waitForText(page, /^hello-42 你好$/m);

    // The terminal follows the window: the shell sees the new size.
    await page.setViewportSize({ width: 800, height: 500 });
    await page.waitForTimeout(600);
    await typeLine(page, "stty size");
    const state = await env.state();
    const [cols, rows] = state.sessions.at(-1).resizes.at(-1);
    await waitForText(page, new RegExp(`^${rows} ${cols}$`, "m"));
    assert.ok(cols < 100, `cols ${cols}`);
    await shot(page, "desktop-terminal.png");
    assert.deepEqual(problems, []);

    // The relay's policy is in force: an injected inline script is refused and reported.
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = 1";
      document.body.append(s);
    });
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    assert.ok(problems.some((p) => /script-src/.test(p)), problems.join("\n"));
  });

  it("resumes the same shell after a dropped socket without losing or repeating output", async () => {
    const { page, problems } = await openSession(env);
    await typeLine(page, "clear; for i in $(seq -w 1 20); do echo L$i; sleep 0.15; done; echo DONE");
    await waitForText(page, /^L04$/m);
    await env.control({ drop: true });
    await waitForText(page, /^DONE$/m, 20000);
    const screen = await screenText(page);
    const lines = screen.split("\n").filter((l) => /^L\d\d$/.test(l));
    assert.deepEqual(
      lines,
      Array.from({ length: 20 }, (_, i) => `L${String(i + 1).padStart(2, "0")}`),
    );
    const state = await env.state();
    const last = state.hellos.at(-1);
    assert.equal(last.resume?.sid, state.sessions.find((s) => s.sid === last.resume.sid)?.sid);
    assert.ok(last.resume.seq > 0);
    // everything drawn has been acknowledged
    await page.waitForTimeout(300);
    const session = (await env.state()).sessions.find((s) => s.sid === last.resume.sid);
    assert.equal(session.acked, session.pos);
    assert.equal(await page.locator("#dt-status").isHidden(), true);
    assert.deepEqual(problems, []);
  });

  it("renews a spent open ticket through the console and connects", async () => {
    const { t, r } = await env.mint({ dn: "spent-box" });
    // Spend the open ticket first, as a second tab or a replay would.
    const ws = new WebSocket(`${env.base.replace("https", "wss")}/dt/ws`, "kalto-devterm.v1", {
      origin: env.base,
      rejectUnauthorized: false,
    });
    await new Promise((resolve, reject) => {
      ws.on("open", () => ws.send(Buffer.concat([Buffer.from("H"), Buffer.from(JSON.stringify({ v: 1, ticket: t, cols: 80, rows: 24, client: { ua: "linux" } }))])));
      ws.on("message", () => resolve());
      ws.on("error", reject);
    });
    ws.close();
    const hellosBefore = (await env.state()).hellos.length;
    const { page, problems } = await openPage(env, { t, r });
    await waitForText(page, PROMPT);
    assert.equal(await page.title(), "3.17 · #1 · tester · spent-box");
    assert.equal((await env.state()).hellos.length, hellosBefore + 2);
    assert.equal(await page.locator("#dt-stop").isHidden(), true);
    assert.deepEqual(problems, []);
  });

  it("shows the stop text, console link and reopen button by category", async () => {
    const cases = [
      [{ code: 4008, reason: "slots_full" }, "会话数已达上限", "回控制台"],
      [{ code: 4007, reason: "" }, "请为这台设备指定用户", "去控制台指定用户"],
      [{ code: 4011, reason: "unsupported" }, "设备 agent 版本或平台不支持", "回控制台"],
    ];
    for (const [close, text, link] of cases) {
      await env.control({ closeNext: [close] });
      const { t, r } = await env.mint();
      const { page, problems } = await openPage(env, { t, r });
      await page.locator("#dt-stop").waitFor({ state: "visible" });
      assert.equal(await stopText(page), text);
      assert.equal(await page.locator("#dt-console").textContent(), link);
      assert.equal(await page.locator("#dt-console").getAttribute("href"), `${env.consoleUrl}/ui/admin/devterm`);
      assert.equal(await page.locator("#dt-reopen").isHidden(), true);
      if (close.code === 4008) await shot(page, "desktop-stopped.png");
      assert.deepEqual(problems, []);
      await page.context().close();
    }
  });

  it("ends with the exit code, and reopens a fresh shell", async () => {
    const { page, problems } = await openSession(env);
    await typeLine(page, "exit 130");
    await page.locator("#dt-stop").waitFor({ state: "visible" });
    assert.equal(await stopText(page), "会话已结束(退出码 130)");
    await page.locator("#dt-reopen").click();
    await page.locator("#dt-stop").waitFor({ state: "hidden" });
    await waitForText(page, PROMPT);
    await typeLine(page, "echo again");
    await waitForText(page, /^again$/m);
    assert.deepEqual(problems, []);
  });

  it("stops with the login text when the console refuses the renewal", async () => {
    const { t, r } = await env.mint();
    await env.control({ closeNext: [{ code: 4002, reason: "ticket_expired_or_used" }], renewStatus: 401 });
    try {
      const { page, problems } = await openPage(env, { t, r });
      await page.locator("#dt-stop").waitFor({ state: "visible" });
      assert.equal(await stopText(page), "登录已过期，请回控制台重新登录");
      assert.deepEqual(problems, []);
    } finally {
      await env.control({ renewStatus: null });
    }
  });

  it("settings apply at once and persist; presets are kept per device and sent on a click", async () => {
    const { page, problems } = await openSession(env, { mint: { dev: "dev-presets-a" } });
    await page.locator("#dt-settings-btn").click();
    await page.locator("#dt-settings").waitFor({ state: "visible" });
    await page.locator("#dt-theme").selectOption("solarized-dark");
    assert.equal(await page.locator("#dt-term").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(0, 43, 54)");
    for (let i = 0; i < 10; i++) await page.locator("#dt-font-inc").click({ force: true });
    assert.equal(await page.locator("#dt-font-size").inputValue(), "24");
    assert.equal(await page.locator("#dt-font-inc").isDisabled(), true);
    await page.locator("#dt-font-dec").click();
    const stored = await page.evaluate(() => [localStorage.getItem("devterm.theme"), localStorage.getItem("devterm.fontSize")]);
    assert.deepEqual(stored, ["solarized-dark", "23"]);
    await page.locator("#dt-font-size").selectOption("15");

    assert.equal(
      await page.locator("#dt-preset-hint").textContent(),
      "点一条把文字发到终端(不自动回车);只存在本浏览器、按设备分开",
    );
    assert.equal(await page.locator("#dt-preset-input").getAttribute("placeholder"), "如 cd /srv && docker ps");
    await page.locator("#dt-preset-input").fill("echo preset-$((40+2))");
    await page.locator("#dt-preset-add").click();
    await page.locator("#dt-preset-input").fill("echo preset-$((40+2))");
    await page.locator("#dt-preset-add").click();
    assert.equal(await page.locator("#dt-preset-error").textContent(), "已有同样的预设");
    await page.locator("#dt-preset-input").fill("ls -la /tmp");
    await page.locator("#dt-preset-add").click();
    assert.equal(await page.locator("#dt-preset-count").textContent(), "2 / 8");
    await shot(page, "desktop-settings.png");
    await page.locator("#dt-preset-enter").check();
    await page.locator(".dt-preset-send", { hasText: "preset" }).click();
    await waitForText(page, /^preset-42$/m);
    assert.deepEqual(
      JSON.parse(await page.evaluate(() => localStorage.getItem("devterm.presets.dev-presets-a"))),
      ["echo preset-$((40+2))", "ls -la /tmp"],
    );

    // Another device in the same browser has its own (empty) list; settings carry over.
    const { t, r } = await env.mint({ dev: "dev-presets-b" });
    const other = await page.context().newPage();
    await other.goto(`${env.base}/dt/#${new URLSearchParams({ t, r })}`);
    await waitForText(other, PROMPT);
    await other.locator("#dt-settings-btn").click();
    assert.equal(await other.locator("#dt-preset-count").textContent(), "0 / 8");
    assert.equal(await other.locator("#dt-theme").inputValue(), "solarized-dark");
    assert.equal(await other.locator("#dt-font-size").inputValue(), "15");
    assert.deepEqual(problems, []);
  });

  it("without tickets asks the user to reopen from the console", async () => {
    const { page, problems } = await openPage(env, null);
    await page.locator("#dt-stop").waitFor({ state: "visible" });
    assert.equal(await stopText(page), "请回控制台重新打开");
    assert.deepEqual(problems, []);
  });
});
