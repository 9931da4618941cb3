// A device whose WireGuard is Debian's wireguard-go in a network namespace: the relay reaches the
// agent on the namespace's overlay address over direct UDP, and the browser types into its shell.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openLaunch, shot, typeLine, waitForText } from "./browser.mjs";
import { binsFromEnv, Stack } from "./stack.mjs";
import { startWgDevice, wgDeviceUnavailable } from "./wg_device.mjs";

const PROMPT = /root@e2e-dev:[^\n]*#$/m;
const unavailable = wgDeviceUnavailable();

describe("device behind wireguard-go", { skip: unavailable || false }, () => {
  let stack, dev, browser;
  let failed = true; // until the test passes: a failed set-up also prints the logs
  before(async () => {
    stack = new Stack(binsFromEnv(), { name: "velmor-e2e-wg" });
    await stack.start();
    dev = await startWgDevice(stack, { deviceId: "wg-box", virtualIP: "100.64.7.2" });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    if (failed && stack) console.log(stack.logs());
    await stack?.close();
    if (!failed) stack?.remove();
  });

  it("opens the device's shell over direct UDP and echoes what is typed", async () => {
    const { launch } = await stack.mint(dev.deviceId);
    const { page, problems } = await openLaunch(browser, launch);
    await waitForText(page, PROMPT, 30000);
    // The shell runs inside the namespace: its WireGuard interface holds the overlay address.
    await typeLine(page, "echo typed-$((6*7)); ip -o -4 addr show scope global | grep -c 100.64.7.2/32");
    await waitForText(page, /^typed-42\n1$/m);
    assert.ok(dev.latestHandshake() > 0, "wireguard-go completed a handshake with the relay");
    const [, rx, tx] = dev.transfer().split(/\s+/).map(Number);
    assert.ok(rx > 0 && tx > 0, `transfer ${dev.transfer()}`);
    await shot(page, "wg-device.png");
    assert.deepEqual(problems, []);
    failed = false;
  });
});
