// Desktop comforts in Chromium: the clipboard keys, copy on select, taking a session back from
// another tab, clickable links, scroll-back search and programs writing the clipboard.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import WebSocket from "ws";
import { browserSuite, openSession, typeLine, waitForText } from "./support.mjs";

const env = browserSuite();

/** The screen position of the first cell of the row whose text matches re. */
async function rowStart(page, re) {
  const i = await page.evaluate((src) => {
    const rows = Array.from(document.querySelectorAll(".xterm-rows > div"));
    return rows.findIndex((r) => new RegExp(src).test(r.textContent.replace(/\u00a0/g, " ")));
  }, re.source);
  assert.ok(i >= 0, `no row matches ${re}`);
  const box = await page.locator(".xterm-rows > div").nth(i).boundingBox();
  return { x: box.x + 3, y: box.y + box.height / 2 };
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
/** Polls the clipboard until it holds `want`. */
async function clipboardIs(page, want, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let last;
  while ((last = await clipboard(page)) !== want) {
    if (Date.now() > deadline) assert.equal(last, want, "clipboard");
    await page.waitForTimeout(100);
  }
}
const setClipboard = (page, text) => page.evaluate((t) => navigator.clipboard.writeText(t), text);

describe("desktop comforts", () => {
  it("Ctrl+Shift+C copies the selection, Ctrl+Shift+V pastes, Ctrl+C still interrupts", async () => {
    const { page, problems } = await openSession(env);
    await typeLine(page, "echo copy-me-$((6*7))");
    await waitForText(page, /^copy-me-42$/m);
    await setClipboard(page, "before");
    const at = await rowStart(page, /^copy-me-42\s*$/);
    await page.mouse.dblclick(at.x, at.y);
    await page.keyboard.press("Control+Shift+C");
    await clipboardIs(page, "copy-me-42");

    await setClipboard(page, "echo pasted-$((3*3))");
    await page.keyboard.press("Control+Shift+V");
    await page.keyboard.press("Enter");
    await waitForText(page, /^pasted-9$/m);

    // With a selection, Ctrl+C is still ^C for the shell.
    await typeLine(page, "sleep 30");
    await page.waitForTimeout(300);
    await page.mouse.dblclick(at.x, at.y);
    await page.keyboard.press("Control+c");
    await waitForText(page, /\^C\ntester@harness:~\$$/m);
    assert.deepEqual(problems, []);
  });

  it("copies on select only when chosen in the settings", async () => {
    const { page, problems } = await openSession(env);
    await typeLine(page, "echo select-me-1");
    await waitForText(page, /^select-me-1$/m);
    await setClipboard(page, "untouched");
    const at = await rowStart(page, /^select-me-1\s*$/);
    await page.mouse.dblclick(at.x, at.y);
    await page.waitForTimeout(500);
    assert.equal(await clipboard(page), "untouched");

    await page.locator("#dt-settings-btn").click();
    await page.locator("#dt-opt-copysel").check();
    await page.locator("#dt-settings-btn").click();
    assert.equal(await page.evaluate(() => localStorage.getItem("devterm.copyOnSelect")), "1");
    await page.mouse.click(at.x + 200, at.y + 40); // clears the selection
    await page.mouse.dblclick(at.x, at.y);
    await clipboardIs(page, "select-me-1");
    assert.deepEqual(problems, []);
  });

  it("taken over by another tab, the session comes back with 在此继续", async () => {
    const { page, problems } = await openSession(env);
    await typeLine(page, "echo mine-$((2+2))");
    await waitForText(page, /^mine-4$/m);
    const sid = (await env.state()).sessions.at(-1).sid;
    // Another tab resumes the same session.
    const { t } = await env.mint();
    const other = new WebSocket(`${env.base.replace("https", "wss")}/dt/ws`, "kalto-devterm.v1", {
      origin: env.base,
      rejectUnauthorized: false,
    });
    const otherClosed = new Promise((resolve) => other.on("close", (code) => resolve(code)));
    await new Promise((resolve, reject) => {
      other.on("open", () => {
        const hello = { v: 1, ticket: t, cols: 80, rows: 24, resume: { sid, seq: 0 }, client: { ua: "linux" } };
        other.send(Buffer.concat([Buffer.from("H"), Buffer.from(JSON.stringify(hello))]));
      });
      other.once("message", () => resolve());
      other.on("error", reject);
    });
    await page.locator("#dt-stop").waitFor({ state: "visible" });
    assert.equal(await page.locator("#dt-stop-text").textContent(), "已在别的标签页打开");
    assert.equal(await page.locator("#dt-reopen").isHidden(), true);
    await page.locator("#dt-takeback").click();
    await page.locator("#dt-stop").waitFor({ state: "hidden" });
    assert.equal(await otherClosed, 4009);
    const { hellos } = await env.state();
    assert.equal(hellos.at(-1).resume?.sid, sid);
    await typeLine(page, "echo back-$((3+4))");
    const screen = await waitForText(page, /^back-7$/m);
    assert.match(screen, /^mine-4$/m);
    assert.deepEqual(problems, []);
  });

  it("a plain URL is a link that opens in a new window without opener", async () => {
    const { page, problems } = await openSession(env);
    const url = `${env.consoleUrl}/ui/admin/devterm`;
    await typeLine(page, `clear; echo "see ${url} now"`);
    await waitForText(page, /^see https:/m);
    const at = await rowStart(page, /^see https:/);
    const charWidth = (await page.locator(".xterm-rows > div").first().boundingBox()).width / (await page.evaluate(() => {
      const r = document.querySelector(".xterm-rows > div");
      return r.textContent.length;
    }));
    const x = at.x + charWidth * 8; // inside the URL
    await page.mouse.move(x, at.y);
    await page.mouse.move(x + 2, at.y);
    await page.waitForFunction(() => document.querySelector(".xterm-screen")?.classList.contains("xterm-cursor-pointer"), null, { timeout: 5000 });
    const [popup] = await Promise.all([page.context().waitForEvent("page"), page.mouse.click(x + 2, at.y)]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), url);
    assert.equal(await popup.evaluate(() => window.opener), null);
    assert.deepEqual(problems, []);
  });

  it("Ctrl+Shift+F searches the scroll-back and Escape gives the keys back to the terminal", async () => {
    const { page, problems } = await openSession(env);
    await typeLine(page, "seq 1 300 | sed 's/^/row-/'");
    await waitForText(page, /^row-300$/m);
    await page.keyboard.press("Control+Shift+F");
    await page.locator("#dt-search").waitFor({ state: "visible" });
    await page.keyboard.type("row-137");
    await page.keyboard.press("Enter");
    await waitForText(page, /^row-137$/m);
    assert.match(await page.locator("#dt-search-count").textContent(), /^1 \/ 1$/);
    await page.keyboard.press("Escape");
    await page.locator("#dt-search").waitFor({ state: "hidden" });
    await typeLine(page, "echo typed-$((8*8))");
    await waitForText(page, /^typed-64$/m);
    assert.deepEqual(problems, []);
  });

  it("OSC 52 writes reach the clipboard when allowed; reads are never answered", async () => {
    const { page, problems } = await openSession(env);
    await setClipboard(page, "nothing yet");
    await typeLine(page, "printf '\\e]52;c;%s\\a' $(printf osc-52-ok | base64)");
    await clipboardIs(page, "osc-52-ok");
    assert.equal(await page.locator("#dt-toast").textContent(), "终端程序写入了剪贴板");

    // A read gets no answer: nothing arrives as input.
    await typeLine(page, "printf '\\e]52;c;?\\a'; read -t 2 -r x; echo \"got[$x]\"");
    await waitForText(page, /^got\[\]$/m);

    // Turned off, writes are ignored.
    await page.locator("#dt-settings-btn").click();
    await page.locator("#dt-opt-osc52").uncheck();
    await page.locator("#dt-settings-btn").click();
    await typeLine(page, "printf '\\e]52;c;%s\\a' $(printf not-this | base64); echo done-$((1+1))");
    await waitForText(page, /^done-2$/m);
    await page.waitForTimeout(300);
    assert.equal(await clipboard(page), "osc-52-ok");
    assert.deepEqual(problems, []);
  });
});
