// The relay side of the system as real processes on loopback: the coordination server, a DERP
// server, Caddy in front of the relay's unix socket (the production shape), velmor in relay mode,
// and device agents. Every process is started, restarted and stopped by its own PID; whatever is
// still running when this process exits is ended on the way out.

import { spawn } from "node:child_process";
import { generateKeyPairSync, randomBytes } from "node:crypto";
import dgram from "node:dgram";
import { chmodSync, closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(what, fn, { timeout = 20000, every = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(every);
  }
}

/** A loopback TCP or UDP port that the kernel just handed out (free right after closing). */
export async function freePort(kind = "tcp") {
  if (kind === "udp") {
    const s = dgram.createSocket("udp4");
    await new Promise((r) => s.bind(0, "127.0.0.1", r));
    const { port } = s.address();
    s.close();
    return port;
  }
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// ---- processes ---------------------------------------------------------------------------------

const running = new Set();
const exitHooks = [];
function endAll() {
  for (const p of running) {
    try {
      process.kill(p.pid, "SIGKILL");
    } catch {}
  }
  for (const fn of exitHooks.splice(0)) {
    try {
      fn();
    } catch {}
  }
}

/** Runs `fn` (synchronous) when this process ends, also on a failure or a signal. */
export function onExit(fn) {
  exitHooks.push(fn);
}
process.on("exit", endAll);
for (const sig of ["SIGINT", "SIGTERM"]) {
  process.once(sig, () => {
    endAll();
    process.exit(130);
  });
}

/** One child process with its output appended to a log file. */
export class Proc {
  constructor(name, cmd, args, { env = {}, log }) {
    this.name = name;
    this.log = log;
    const fd = openSync(log, "a");
    this.child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", fd, fd] });
    closeSync(fd);
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
    this.exited.then(() => running.delete(this));
    running.add(this);
  }

  text() {
    try {
      return readFileSync(this.log, "utf8");
    } catch {
      return "";
    }
  }

  /** SIGTERM, then SIGKILL if it has not ended within `grace` ms. */
  async stop(grace = 8000) {
    if (!running.has(this)) return this.exited;
    try {
      process.kill(this.pid, "SIGTERM");
    } catch {}
    const t = setTimeout(() => {
      try {
        process.kill(this.pid, "SIGKILL");
      } catch {}
    }, grace);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

// ---- HTTPS to coord ----------------------------------------------------------------------------

export function httpsRequest(url, { method = "GET", body, headers = {}, ca, insecure = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      url,
      { method, headers, ca, rejectUnauthorized: !insecure, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.setTimeout(15000, () => req.destroy(new Error(`${url}: no answer`)));
    req.on("error", reject);
    req.end(body);
  });
}

// ---- keys --------------------------------------------------------------------------------------

/** A fresh X25519 key pair as the standard base64 texts WireGuard tools use. */
export function wgKeyPair() {
  const { privateKey, publicKey } = generateKeyPairSync("x25519");
  const priv = Buffer.from(privateKey.export({ format: "jwk" }).d, "base64url");
  const pub = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  return { priv: priv.toString("base64"), pub: pub.toString("base64") };
}

// ---- the stack ---------------------------------------------------------------------------------

const REGION = "e2e";

/**
 * bins: { velmor, coord, derp, agent }. Everything lives under a fresh directory in /tmp.
 * The relay page is served by Caddy at https://127.0.0.1:<port>/dt/, the console by coord on
 * https://127.0.0.1:<port> (same site, other origin, as in production).
 */
export class Stack {
  constructor(bins, { name = "velmor-e2e" } = {}) {
    this.bins = bins;
    this.dir = mkdtempSync(path.join(os.tmpdir(), `${name}-`));
    chmodSync(this.dir, 0o755);
    this.adminToken = randomBytes(16).toString("hex");
    this.procs = {};
    this.devices = [];
  }

  logPath(name) {
    return path.join(this.dir, `${name}.log`);
  }

  async start() {
    this.ports = {
      coord: await freePort(),
      console: await freePort(),
      derp: await freePort(),
      caddy: await freePort(),
      wg: await freePort("udp"),
    };
    this.consoleOrigin = `https://127.0.0.1:${this.ports.console}`;
    this.pageOrigin = `https://127.0.0.1:${this.ports.caddy}`;
    this.coordURL = `https://127.0.0.1:${this.ports.coord}`;
    this.socket = path.join(this.dir, "relay.sock");
    this.stateDir = path.join(this.dir, "relay-state");
    this.derpURL = `derp://127.0.0.1:${this.ports.derp}`;
    writeFileSync(
      path.join(this.dir, "regions.json"),
      JSON.stringify([{ regionId: REGION, regionName: "E2E", hostname: "127.0.0.1", port: this.ports.derp }]),
    );
    await this.startDerp();
    await this.startCoord();
    await this.startCaddy();
    await this.startRelay();
    return this;
  }

  async startDerp() {
    this.procs.derp = new Proc("derp", this.bins.derp, ["--addr", `127.0.0.1:${this.ports.derp}`, "--region", REGION], {
      log: this.logPath("derp"),
    });
    await eventually("the DERP server", () => tcpOpen(this.ports.derp));
  }

  async startCoord() {
    this.coordCA = path.join(this.dir, "coord", "ca.crt");
    this.procs.coord = new Proc(
      "coord",
      this.bins.coord,
      [
        `--state-dir=${path.join(this.dir, "coord")}`,
        `--listen=127.0.0.1:${this.ports.coord}`,
        `--console-listen=127.0.0.1:${this.ports.console}`,
        `--hostnames=127.0.0.1,localhost`,
        `--console-origin=${this.consoleOrigin}`,
        `--relay-page=${this.pageOrigin}`,
        `--derp-regions=${path.join(this.dir, "regions.json")}`,
        `--join-token-file=${path.join(this.dir, "join-token")}`,
      ],
      { env: { COORD_ADMIN_TOKEN: this.adminToken }, log: this.logPath("coord") },
    );
    await eventually("coord", async () => (await this.consoleGet("/ui/admin/devterm")).status === 200);
  }

  async startCaddy() {
    const caddyDir = path.join(this.dir, "caddy");
    const caddyfile = path.join(this.dir, "Caddyfile");
    writeFileSync(
      caddyfile,
      `{
	admin off
	auto_https disable_redirects
	skip_install_trust
	storage file_system ${path.join(caddyDir, "storage")}
	servers {
		protocols h1 h2
	}
}

${this.pageOrigin} {
	bind 127.0.0.1
	tls internal
	reverse_proxy /dt/* unix/${this.socket}
}
`,
    );
    this.procs.caddy = new Proc("caddy", "caddy", ["run", "--config", caddyfile, "--adapter", "caddyfile"], {
      env: {
        HOME: caddyDir,
        XDG_DATA_HOME: path.join(caddyDir, "data"),
        XDG_CONFIG_HOME: path.join(caddyDir, "config"),
      },
      log: this.logPath("caddy"),
    });
    await eventually("caddy", async () => (await this.page("/dt/ping")).status > 0);
  }

  relayArgs() {
    return [
      "relay",
      "--listen", this.socket,
      "--state-dir", this.stateDir,
      "--coord", this.coordURL,
      "--coord-ca", this.coordCA,
      "--home-region", REGION,
      "--metrics-addr", "",
      "--wg-port", String(this.ports.wg),
    ];
  }

  async startRelay() {
    const token = readFileSync(path.join(this.dir, "join-token"), "utf8").trim();
    this.procs.relay = new Proc("relay", this.bins.velmor, this.relayArgs(), {
      env: { VELMOR_RELAY_JOIN_TOKEN: token },
      log: this.logPath("relay"),
    });
    await eventually(
      "the relay page through caddy",
      async () => {
        if (!running.has(this.procs.relay)) throw new Error(`relay ended:\n${this.procs.relay.text()}`);
        return (await this.page("/dt/ping")).status === 200;
      },
      { timeout: 30000 },
    );
    const [, id, vip] = /relay \(id=(\S+) vip=(\S+)\) serving on unix:/.exec(this.procs.relay.text());
    const enrolled = (await this.admin("/admin/relays", undefined, "GET")).find((r) => r.relayId === id);
    this.relayId = id;
    this.relayVIP = vip;
    this.relayPub = enrolled.publicKey;
  }

  /** Stops a process with SIGTERM and starts it again; answers how the old one ended. */
  async restart(name) {
    const ended = await this.procs[name].stop();
    if (name === "derp") await this.startDerp();
    else if (name === "relay") await this.startRelay();
    else throw new Error(`no restart for ${name}`);
    return ended;
  }

  // ---- coord calls ----

  consoleGet(p) {
    return httpsRequest(this.consoleOrigin + p, { ca: readFileSync(this.coordCA) }).catch(() => ({ status: 0 }));
  }

  page(p, opts = {}) {
    return httpsRequest(this.pageOrigin + p, { insecure: true, ...opts }).catch(() => ({ status: 0 }));
  }

  async admin(p, body, method = "POST") {
    const res = await httpsRequest(this.coordURL + p, {
      method,
      ca: readFileSync(this.coordCA),
      headers: { Authorization: `Bearer ${this.adminToken}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`coord ${p}: ${res.status} ${res.body}`);
    const text = res.body.toString("utf8");
    return res.headers["content-type"]?.startsWith("application/json") ? JSON.parse(text) : text;
  }

  /** The device-terminal verification keys as the agent reads them: "kid base64" per line. */
  async writeDevtermKeys(file) {
    writeFileSync(file, await this.admin("/admin/devterm-keys.txt", undefined, "GET"));
  }

  registerDevice(deviceId, publicKey, virtualIP) {
    return this.admin("/admin/devices", { deviceId, publicKey, virtualIP, homeRegionID: REGION });
  }

  /** Mints an open and a renew ticket for the relay page and a console launch link. */
  mint(deviceId, extra = {}) {
    return this.admin("/admin/devterm/open", {
      relayId: this.relayId,
      deviceId,
      viewer: "alice",
      deviceName: "build-box",
      relayName: "loopback",
      ...extra,
    });
  }

  // ---- devices ----

  /** A shell the agent starts: bash in a UTF-8 locale with a fixed prompt the tests wait for. */
  shellScript() {
    const file = path.join(this.dir, "shell.sh");
    const script = "#!/bin/sh\nLANG=C.UTF-8 PS1='\\u@e2e-dev:\\w\\$ ' exec /bin/bash --norc --noprofile -i\n";
    writeFileSync(file, script, { mode: 0o755 });
    return file;
  }

  /** A device agent that joins the overlay itself (our WireGuard engine), reached over DERP. */
  async addOverlayDevice(deviceId, virtualIP) {
    const keys = wgKeyPair();
    const keyFile = path.join(this.dir, `${deviceId}.key`);
    writeFileSync(keyFile, keys.priv + "\n", { mode: 0o600 });
    await this.registerDevice(deviceId, keys.pub, virtualIP);
    const keysFile = path.join(this.dir, `${deviceId}.keys`);
    await this.writeDevtermKeys(keysFile);
    const proc = new Proc(
      `agent-${deviceId}`,
      this.bins.agent,
      [
        "--overlay",
        "--wg-key", keyFile,
        "--vip", virtualIP,
        "--derp", this.derpURL,
        "--derp-region", REGION,
        "--relay-key", this.relayPub,
        "--relay-vip", this.relayVIP,
        "--device", deviceId,
        "--keys", keysFile,
        "--shell", this.shellScript(),
      ],
      { log: this.logPath(`agent-${deviceId}`) },
    );
    this.procs[proc.name] = proc;
    await eventually("the overlay agent", () => {
      if (!running.has(proc)) throw new Error(`agent ended:\n${proc.text()}`);
      return proc.text().includes(`listening on ${virtualIP}:7690 (overlay)`);
    });
    return { deviceId, virtualIP, proc };
  }

  async close() {
    for (const d of this.devices.reverse()) await d.close?.();
    for (const name of Object.keys(this.procs).reverse()) await this.procs[name].stop();
  }

  /** The logs of every process, for a failure report. */
  logs() {
    return Object.values(this.procs)
      .map((p) => `---- ${p.name} (${p.log})\n${p.text().split("\n").slice(-40).join("\n")}`)
      .join("\n");
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

function tcpOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

/** The programs under test, from the environment CTest sets. */
export function binsFromEnv() {
  const bins = {
    velmor: process.env.VELMOR_BIN,
    coord: process.env.VELMOR_COORD_BIN,
    derp: process.env.VELMOR_DERP_BIN,
    agent: process.env.VELMOR_AGENT_BIN,
  };
  const missing = Object.entries(bins).filter(([, v]) => !v).map(([k]) => k);
  if (missing.length) throw new Error(`set VELMOR_BIN, VELMOR_COORD_BIN, VELMOR_DERP_BIN and VELMOR_AGENT_BIN (missing: ${missing})`);
  return bins;
}
