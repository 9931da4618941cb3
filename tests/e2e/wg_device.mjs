// A device whose WireGuard is Debian's wireguard-go (a black box) in a network namespace of our
// own, joined to the host by a veth pair with private addresses. The device agent listens on the
// namespace's overlay address; the relay reaches it over direct UDP.

import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { eventually, onExit, Proc, wgKeyPair } from "./stack.mjs";

const sh = (cmd, ...args) => execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
const ip = (...args) => sh("ip", ...args);

function onPath(cmd) {
  try {
    sh("sh", "-c", `command -v ${cmd}`);
    return true;
  } catch {
    return false;
  }
}

/** Why this machine cannot run the scenario, or "" when it can. */
export function wgDeviceUnavailable() {
  if (process.getuid() !== 0) return "needs root to create a network namespace";
  const missing = ["ip", "wireguard-go", "wg"].filter((c) => !onPath(c));
  return missing.length ? `needs ${missing.join(", ")} (apt install iproute2 wireguard-go wireguard-tools)` : "";
}

/**
 * Starts wireguard-go and the agent in a fresh namespace; `stack` is a started Stack. The relay
 * is the one WireGuard peer, at the host end of the veth pair on its UDP port, with persistent
 * keepalive so the relay learns the device's endpoint without waiting for traffic.
 */
export async function startWgDevice(stack, { deviceId, virtualIP }) {
  const tag = String(process.pid % 100000);
  const ns = `vme2e${tag}`;
  const hostIf = `vme2e${tag}h`;
  const nsIf = `vme2e${tag}n`;
  const wgIf = `vme2e${tag}w`;
  const net = 10 + (process.pid % 240);
  const hostAddr = `10.231.${net}.1`;
  const nsAddr = `10.231.${net}.2`;
  const dev = { deviceId, virtualIP, ns, procs: [] };
  const removeLinks = () => {
    for (const args of [["netns", "del", ns], ["link", "del", hostIf]]) {
      try {
        ip(...args);
      } catch {}
    }
  };
  dev.close = async () => {
    for (const p of dev.procs.reverse()) await p.stop();
    removeLinks();
  };
  onExit(removeLinks);
  stack.devices.push(dev);

  ip("netns", "add", ns);
  ip("-n", ns, "link", "set", "lo", "up");
  ip("link", "add", hostIf, "type", "veth", "peer", "name", nsIf, "netns", ns);
  // No IPv6 link-local address on the host's end: its duplicate-address check ends a second or two
  // after the link comes up, and Chromium aborts a navigation that is under way when the host's
  // addresses change (net::ERR_NETWORK_CHANGED).
  ip("link", "set", hostIf, "addrgenmode", "none");
  ip("addr", "add", `${hostAddr}/30`, "dev", hostIf);
  ip("link", "set", hostIf, "up");
  ip("-n", ns, "addr", "add", `${nsAddr}/30`, "dev", nsIf);
  ip("-n", ns, "link", "set", nsIf, "up");

  const keys = wgKeyPair();
  const keyFile = path.join(stack.dir, `${deviceId}.key`);
  writeFileSync(keyFile, keys.priv + "\n", { mode: 0o600 });
  // wireguard-go keeps its control socket in /run/wireguard, shared by every namespace, and once
  // exited at start ("Failed to listen on uapi socket: no such file or directory") while another
  // test's wireguard-go started or stopped beside it: a start that exits is tried again.
  for (let attempt = 1; ; attempt++) {
    const wgGo = new Proc(`wireguard-go-${deviceId}`, "ip", ["netns", "exec", ns, "wireguard-go", "-f", wgIf], {
      log: stack.logPath(`wireguard-go-${deviceId}`),
    });
    dev.procs.push(wgGo);
    let exited = false;
    wgGo.exited.then(() => (exited = true));
    // The control socket appears a moment after the interface.
    const state = await eventually("wireguard-go's control socket", () => {
      if (exited) return "exited";
      sh("ip", "netns", "exec", ns, "wg", "set", wgIf,
        "private-key", keyFile,
        "listen-port", "51820",
        "peer", stack.relayPub,
        "endpoint", `${hostAddr}:${stack.ports.wg}`,
        "allowed-ips", `${stack.relayVIP}/32`,
        "persistent-keepalive", "5");
      return "up";
    });
    if (state === "up") break;
    if (attempt === 3) throw new Error(`wireguard-go exited at start three times:\n${wgGo.text()}`);
  }
  ip("-n", ns, "addr", "add", `${virtualIP}/32`, "dev", wgIf);
  ip("-n", ns, "link", "set", wgIf, "up");
  ip("-n", ns, "route", "add", `${stack.relayVIP}/32`, "dev", wgIf);

  await stack.registerDevice(deviceId, keys.pub, virtualIP);
  const keysFile = path.join(stack.dir, `${deviceId}.keys`);
  await stack.writeDevtermKeys(keysFile);
  const agent = new Proc(
    `agent-${deviceId}`,
    "ip",
    ["netns", "exec", ns, stack.bins.agent,
      "--listen", `${virtualIP}:7690`,
      "--device", deviceId,
      "--keys", keysFile,
      "--shell", stack.shellScript()],
    { log: stack.logPath(`agent-${deviceId}`) },
  );
  dev.procs.push(agent);
  await eventually("the agent in the namespace", () => /listening on/.test(agent.text()));
  dev.latestHandshake = () => Number(sh("ip", "netns", "exec", ns, "wg", "show", wgIf, "latest-handshakes").trim().split(/\s+/)[1] ?? 0);
  dev.transfer = () => sh("ip", "netns", "exec", ns, "wg", "show", wgIf, "transfer").trim();
  return dev;
}
