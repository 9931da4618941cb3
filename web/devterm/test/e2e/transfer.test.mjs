// File transfer with ZMODEM through the page: the device's lrzsz sends and receives 5 MB in both
// directions, on a desktop and on a phone, with matching SHA-256; a transfer can be cancelled.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { bothWays, openPage, screenText, setup, waitForText } from "./support.mjs";

const PROMPT = /tester@harness:~\$$/m;

let env;
let tmp;
before(async () => {
  env = await setup();
  tmp = mkdtempSync(path.join(os.tmpdir(), "devterm-transfer-"));
});
after(async () => {
  await env?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

describe("file transfer", () => {
  for (const phone of [false, true]) {
    it(`5 MB both ways with matching hashes (${phone ? "phone" : "desktop"})`, async () => {
      const { t, r } = await env.mint();
      const { page, problems } = await openPage(env, { t, r }, { phone });
      await waitForText(page, PROMPT);
      await bothWays(page, { prompt: PROMPT, dir: "~", tmp });
      assert.deepEqual(problems, []);
    });
  }

  it("a download can be cancelled, and the shell carries on", async () => {
    const { t, r } = await env.mint();
    const { page, problems } = await openPage(env, { t, r });
    await waitForText(page, PROMPT);
    await typeLine(page, "head -c 20000000 /dev/zero > zeros.bin; sz zeros.bin");
    await page.locator("#dt-transfer-bar").waitFor({ state: "visible", timeout: 20000 });
    await page.waitForFunction(() => document.getElementById("dt-transfer-bar").value > 0, null, { timeout: 20000 });
    await page.locator("#dt-transfer-cancel").click();
    await page.locator("#dt-transfer").waitFor({ state: "hidden" });
    // The data already on its way drains (the page drops it); then the shell answers again.
    await page.keyboard.press("Control+c");
    let screen = "";
    for (let i = 0; i < 30 && !/^alive-4$/m.test(screen); i++) {
      await typeLine(page, "echo alive-$((2*2))");
      await page.waitForTimeout(2000);
      screen = (await screenText(page)) ?? "";
    }
    assert.match(screen, /^alive-4$/m);
    assert.doesNotMatch(screen, /iQU:iQU:/, "binary noise on the screen");
    assert.deepEqual(problems, []);
  });
});
