// Shared set-up of the browser tests: Debian's Chromium through playwright-core,
// against the local harness or, with DEVTERM_BASE_URL and DEVTERM_CONSOLE_URL,
// against a running relay and a console that offers the same /test/ calls.

import assert from "node:assert/strict";
import { chromium, devices } from "playwright-core";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import { after, afterEach, before } from "node:test";
import { fileURLToPath } from "node:url";
import { startHarness } from "../../harness/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.DEVTERM_DIST ?? path.join(here, "..", "..", "dist");
export const SCREENS = process.env.DEVTERM_SCREENS ?? "";
/** The harness shell's prompt at the end of a line. */
export const PROMPT = /tester@harness:~\$$/m;

// Playwright adds --headless itself and gives every launch a fresh --user-data-dir.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function setup() {
  let harness = null;
  let base = process.env.DEVTERM_BASE_URL;
  let consoleUrl = process.env.DEVTERM_CONSOLE_URL;
  if (!base) {
    harness = await startHarness({ dist: DIST });
    base = harness.relayOrigin;
    consoleUrl = harness.consoleOrigin;
  }
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    // Without WebGL the page falls back to the DOM renderer, whose rows the
    // tests can read (and the fallback itself gets exercised).
    args: [...CHROMIUM_ARGS, "--disable-3d-apis"],
  });
  const env = {
    base,
    consoleUrl,
    harness,
    browser,
    contexts: new Set(),
    /** Closes every page opened so far, with its sockets. */
    async closePages() {
      const open = [...env.contexts];
      env.contexts.clear();
      await Promise.all(open.map((c) => c.close()));
    },
    async close() {
      await browser.close();
      if (harness) await harness.close();
    },
    call(pathname, body) {
      return request(consoleUrl + pathname, body);
    },
    mint(opts = {}) {
      return env.call("/test/mint", opts);
    },
    control(c) {
      return env.call("/test/control", c);
    },
    state() {
      return env.call("/test/state");
    },
  };
  return env;
}

/**
 * The set-up of a browser test file: one harness and browser for the file, filled into the
 * returned object before the first test, and the pages a test opened closed after it. A page left
 * open would go on reconnecting during later tests, where the harness's drop and stall controls
 * reach its socket and its hellos and sessions are counted with theirs.
 */
export function browserSuite() {
  const env = {};
  before(async () => {
    Object.assign(env, await setup());
  });
  afterEach(async () => {
    await env.closePages?.();
  });
  after(async () => {
    await env.close?.();
  });
  return env;
}

/** Mints tickets (with `mint`'s claims), opens the page with them and waits for the prompt. */
export async function openSession(env, { mint = {}, phone = false } = {}) {
  const { t, r } = await env.mint(mint);
  const opened = await openPage(env, { t, r }, { phone });
  await waitForText(opened.page, PROMPT);
  return { ...opened, t, r };
}

export async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

// The test endpoints sit behind self-signed certificates.
function request(url, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      url,
      { method: body === undefined ? "GET" : "POST", rejectUnauthorized: false, headers: { "Content-Type": "application/json" } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => {
          if (res.statusCode !== 200) reject(new Error(`${url}: ${res.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        });
      },
    );
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

/** A page (desktop, or an iPhone with touch) that records CSP violations and errors. */
export async function openPage(env, fragment, { phone = false } = {}) {
  // A fresh context per page: its own storage, and touch plus an iPhone user agent for the phone.
  const ctx = await env.browser.newContext(
    phone
      ? { ...devices["iPhone 13"], ignoreHTTPSErrors: true }
      : { viewport: { width: 1200, height: 760 }, ignoreHTTPSErrors: true },
  );
  env.contexts.add(ctx);
  await ctx.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.base });
  const page = await ctx.newPage();
  const problems = [];
  page.on("console", (m) => {
    const t = m.text();
    if (/Content Security Policy|Refused to/i.test(t)) problems.push(t);
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`Refused to load: CSP violation ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const url = `${env.base}/dt/` + (fragment ? `#${new URLSearchParams(fragment).toString()}` : "");
  await page.goto(url);
  return { page, problems };
}

/** The terminal's visible rows as text (the DOM renderer is in use without a GPU). */
export async function screenText(page) {
  return page.evaluate(() => {
    const rows = document.querySelector(".xterm-rows");
    if (!rows) return null;
    return Array.from(rows.children).map((r) => r.textContent.replace(/\u00a0/g, " ").replace(/\s+$/, "")).join("\n");
  });
}

// Generous by default: on a machine busy with other work, a first page load and shell start took
// over 10 s. A wait that matches returns at once, so only failures take longer.
export async function waitForText(page, re, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let last = "";
  while (Date.now() < deadline) {
    last = (await screenText(page)) ?? "";
    if (re.test(last)) return last;
    await page.waitForTimeout(100);
  }
  throw new Error(`screen never matched ${re}; last screen:\n${last}`);
}

export async function shot(page, name) {
  if (!SCREENS) return;
  await page.screenshot({ path: path.join(SCREENS, name) });
}

// ---- file transfer ----

const SIZE = 5 * 1024 * 1024;
const sha256 = (b) => createHash("sha256").update(b).digest("hex");

/** The device's SHA-256 of `file`, printed in two halves that fit a phone's width. */
async function deviceHash(page, file, typeIn) {
  const tag = randomBytes(2).toString("hex");
  await typeIn(page, `clear; h=$(sha256sum ${file}); echo "${tag}A=\${h:0:32}"; echo "${tag}B=\${h:32:32}"`);
  const screen = await waitForText(page, new RegExp(`^${tag}B=[0-9a-f]{32}$`, "m"), 30000);
  const half = (k) => new RegExp(`^${tag}${k}=([0-9a-f]{32})$`, "m").exec(screen)[1];
  return half("A") + half("B");
}

/** Sends a 5 MB file (ZMODEM) from the device with sz and uploads another with rz; both hashes match. */
export async function bothWays(page, { prompt, dir, tmp, typeIn = typeLine, timeout = 120000 }) {
  const name = `dl-${randomBytes(3).toString("hex")}.bin`;
  await typeIn(page, `cd ${dir} && head -c ${SIZE} /dev/urandom > ${name} && sz ${name}`);
  const download = await page.waitForEvent("download", { timeout });
  assert.equal(download.suggestedFilename(), name);
  const got = sha256(readFileSync(await download.path()));
  await page.locator("#dt-transfer").waitFor({ state: "hidden", timeout });
  await waitForText(page, prompt);
  assert.equal(got, await deviceHash(page, name, typeIn), "download");

  const up = path.join(tmp, `up-${randomBytes(3).toString("hex")}.bin`);
  const data = randomBytes(SIZE);
  writeFileSync(up, data);
  await typeIn(page, `clear; cd ${dir} && rz`);
  await page.locator("#dt-transfer-pick").waitFor({ state: "visible", timeout: 20000 });
  await page.locator("#dt-transfer-file").setInputFiles(up);
  await page.locator("#dt-transfer").waitFor({ state: "hidden", timeout });
  assert.equal(await deviceHash(page, path.basename(up), typeIn), sha256(data), "upload");
}

