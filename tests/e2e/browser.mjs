// Debian's Chromium through playwright-core (from the browser client's node_modules), with the
// screen helpers of the client's own browser tests.

import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { bothWays, CHROMIUM_ARGS, screenText, typeLine, waitForText } from "../../web/devterm/test/e2e/support.mjs";

export { bothWays, screenText, typeLine, waitForText };

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "..", "web", "devterm", "package.json"));
const { chromium, devices } = require("playwright-core");

export const OUT = process.env.E2E_OUT ?? path.join(here, "..", "..", "build", "e2e-screens");

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    // Without WebGL the page uses the DOM renderer, whose rows can be read back.
    args: [...CHROMIUM_ARGS, "--disable-3d-apis"],
  });
}

/**
 * Opens `url` (a console launch link that logs in and redirects to the relay page) in a fresh
 * context: a desktop window, or an iPhone with touch. Records CSP violations, page errors and the
 * device-terminal frames of every WebSocket ('H' hello sent, 'W' welcome and 'X' exit received).
 */
export async function openLaunch(browser, url, { phone = false } = {}) {
  const ctx = await browser.newContext(
    phone
      ? { ...devices["iPhone 13"], ignoreHTTPSErrors: true }
      : { viewport: { width: 1200, height: 760 }, ignoreHTTPSErrors: true },
  );
  const page = await ctx.newPage();
  const problems = [];
  const frames = [];
  page.on("console", (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`Refused to load: CSP violation ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on("websocket", (ws) => {
    const record = (dir) => (f) => {
      const b = typeof f.payload === "string" ? Buffer.from(f.payload) : f.payload;
      const type = String.fromCharCode(b[0]);
      if ("HWX".includes(type)) frames.push({ dir, type, json: JSON.parse(b.subarray(1).toString("utf8")) });
    };
    ws.on("framesent", record("out"));
    ws.on("framereceived", record("in"));
  });
  await page.goto(url);
  return { ctx, page, problems, frames };
}

export async function shot(page, name) {
  const file = path.join(OUT, name);
  await page.screenshot({ path: file });
  return file;
}
