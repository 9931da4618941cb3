// File transfer with ZMODEM through the page: the device's lrzsz sends and receives 5 MB in both
// directions, on a desktop and on a phone, with matching SHA-256; a transfer can be cancelled.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { PROMPT, bothWays, browserSuite, openSession, screenText, typeLine } from "./support.mjs";

const env = browserSuite();
let tmp;
before(() => {
  tmp = mkdtempSync(path.join(os.tmpdir(), "devterm-transfer-"));
});
after(() => {
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

describe("file transfer", () => {
  for (const phone of [false, true]) {
    it(`5 MB both ways with matching hashes (${phone ? "phone" : "desktop"})`, async () => {
      const { page, problems } = await openSession(env, { phone });
      await bothWays(page, { prompt: PROMPT, dir: "~", tmp });
      assert.deepEqual(problems, []);
    });
  }

  it("a download can be cancelled, and the shell carries on", async () => {
    const { page, problems } = await openSession(env);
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
