// File transfer with ZMODEM through the page: the device's lrzsz sends and receives 5 MB in both
// directions, on a desktop and on a phone, with matching SHA-256; a transfer can be cancelled.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { openPage, setup, waitForText } from "./support.mjs";

const PROMPT = /tester@harness:~\$$/m;
const SIZE = 5 * 1024 * 1024;
const sha256 = (b) => createHash("sha256").update(b).digest("hex");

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

/** Sends a 5 MB file from the device with sz and uploads another with rz; both hashes match. */
export async function bothWays(page, { prompt, dir, typeIn = typeLine, timeout = 120000 }) {
  const name = `dl-${randomBytes(3).toString("hex")}.bin`;
  await typeIn(page, `cd ${dir} && head -c ${SIZE} /dev/urandom > ${name} && sha256sum ${name} && sz ${name}`);
  const download = await page.waitForEvent("download", { timeout });
  const sum = new RegExp(`^([0-9a-f]{64})  ${name}$`, "m").exec(await waitForText(page, new RegExp(`  ${name}$`, "m")))[1];
  assert.equal(download.suggestedFilename(), name);
  assert.equal(sha256(readFileSync(await download.path())), sum, "download");
  await page.locator("#dt-transfer").waitFor({ state: "hidden", timeout });
  await waitForText(page, prompt);

  const up = path.join(tmp, `up-${randomBytes(3).toString("hex")}.bin`);
  const data = randomBytes(SIZE);
  writeFileSync(up, data);
  await typeIn(page, `clear; cd ${dir} && rz`);
  await page.locator("#dt-transfer-pick").waitFor({ state: "visible", timeout: 20000 });
  await page.locator("#dt-transfer-file").setInputFiles(up);
  await page.locator("#dt-transfer").waitFor({ state: "hidden", timeout });
  await typeIn(page, `sha256sum ${path.basename(up)}`);
  const screen = await waitForText(page, new RegExp(`^[0-9a-f]{64}  ${path.basename(up)}$`, "m"), timeout);
  assert.match(screen, new RegExp(`^${sha256(data)}  ${path.basename(up)}$`, "m"), "upload");
}

describe("file transfer", () => {
  for (const phone of [false, true]) {
    it(`5 MB both ways with matching hashes (${phone ? "phone" : "desktop"})`, async () => {
      const { t, r } = await env.mint();
      const { page, problems } = await openPage(env, { t, r }, { phone });
      await waitForText(page, PROMPT);
      await bothWays(page, { prompt: PROMPT, dir: "~" });
      assert.deepEqual(problems, []);
    });
  }

  it("a download can be cancelled, and the shell carries on", async () => {
    const { t, r } = await env.mint();
    const { page, problems } = await openPage(env, { t, r });
    await waitForText(page, PROMPT);
    await typeLine(page, "head -c 50000000 /dev/zero > zeros.bin; sz zeros.bin");
    await page.locator("#dt-transfer-bar").waitFor({ state: "visible", timeout: 20000 });
    await page.waitForFunction(() => document.getElementById("dt-transfer-bar").value > 0, null, { timeout: 20000 });
    await page.locator("#dt-transfer-cancel").click();
    await page.locator("#dt-transfer").waitFor({ state: "hidden" });
    await page.waitForTimeout(1000);
    await page.keyboard.press("Control+c");
    await typeLine(page, "echo alive-$((2*2))");
    await waitForText(page, /^alive-4$/m, 20000);
    assert.deepEqual(problems, []);
  });
});
