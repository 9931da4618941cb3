// Local stand-in for the relay, the console and the device agent, so the page
// can be exercised in a browser before (and besides) the real relay:
//
//  - the relay origin (HTTPS on 127.0.0.1) serves /dt/, /dt/assets/, /dt/ping
//    with the relay's security headers and speaks the relay side of /dt/ws;
//  - the console origin (another port) answers the renewal call and mints
//    tickets for tests (unsigned: the page only reads their claims);
//  - the agent runs a real shell on a pseudo-terminal and speaks the device
//    side of the frame protocol with positions, resume and snapshots.
//
// Test controls live on the console origin under /test/. Run it by hand with
//   node harness/harness.mjs [--dist DIR] [--port N] [--console-port N]

import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SUBPROTOCOL = "kalto-devterm.v1";
const MAX_FRAME = 4194304;
const HELLO_LIMIT = 16384;
const HISTORY_CAP = 1 << 20;

const CATEGORY_CODES = {
  exited: 1000, ticket_invalid: 4001, ticket_expired_or_used: 4002, forbidden: 4003,
  relay_device_unreachable: 4004, device_not_synced: 4005, helper_not_running: 4006,
  no_user_mac: 4007, no_user_linux: 4007, no_user_windows: 4007, slots_full: 4008, taken_over: 4009,
  rate_limited: 4010, unsupported: 4011, ended_by_console: 4012, revoked: 4013, device_clock_skew: 4014,
  user_unavailable: 4015, internal: 4500,
};

const b64url = (buf) => Buffer.from(buf).toString("base64url");
const unsigned = (claims) =>
  `${b64url(JSON.stringify({ alg: "none", typ: "JWT" }))}.${b64url(JSON.stringify(claims))}.${b64url("harness")}`;
function claimsOf(ticket) {
  const parts = String(ticket).split(".");
  if (parts.length !== 3) return null;
  try {
    return JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
  } catch {
    return null;
  }
}

function makeCert(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
  ], { stdio: "ignore" });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

function pageHeaders(req, cacheControl, consoleOrigin) {
  const h = req.headers.host ?? "";
  const a = `https://${h}/dt/assets/`;
  return {
    "Content-Security-Policy":
      `default-src 'none'; script-src ${a}; style-src ${a} 'unsafe-inline'; img-src ${a}; font-src ${a}; ` +
      `connect-src wss://${h}/dt/ws https://${h}/dt/ping ${consoleOrigin}/ui/admin/devterm/renew; ` +
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'",
    "Cross-Origin-Opener-Policy": "same-origin",
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": cacheControl,
  };
}

function textAnswer(res, status, headers, body) {
  res.writeHead(status, { ...headers, "Content-Type": "text/plain; charset=utf-8" });
  res.end(body + "\n");
}

const frame = (type, payload) => Buffer.concat([Buffer.from([type.charCodeAt(0)]), payload ?? Buffer.alloc(0)]);
function posFrame(type, pos, data) {
  const head = Buffer.alloc(9);
  head[0] = type.charCodeAt(0);
  head.writeBigUInt64BE(BigInt(pos), 1);
  return Buffer.concat([head, data]);
}

/** One shell session of the agent, kept across browser reconnects. */
class ShellSession {
  constructor(agent, cols, rows) {
    this.agent = agent;
    this.sid = randomBytes(8).toString("hex");
    this.pos = 0;
    this.histStart = 0;
    this.history = [];
    this.histBytes = 0;
    this.acked = 0;
    this.ws = null;
    this.resizes = [];
    const shell = ["/bin/bash", "--noprofile", "--rcfile", path.join(agent.home, ".bashrc"), "-i"];
    this.proc = spawn("python3", [path.join(here, "pty_shell.py"), String(cols), String(rows), ...shell], {
      stdio: ["pipe", "pipe", "inherit", "pipe"],
      env: { ...agent.env },
      cwd: agent.home,
    });
    this.proc.stdout.on("data", (d) => this.output(d));
    this.proc.on("exit", (code) => this.exited(code ?? 0));
  }

  output(data) {
    const at = this.pos;
    this.pos += data.length;
    this.history.push(data);
    this.histBytes += data.length;
    while (this.histBytes > HISTORY_CAP && this.history.length > 1) {
      const dropped = this.history.shift();
      this.histBytes -= dropped.length;
      this.histStart += dropped.length;
    }
    if (this.ws && this.ws.readyState === 1 && !this.agent.stalled.has(this.ws)) {
      for (let off = 0; off < data.length; off += 65536) {
        this.ws.send(posFrame("O", at + off, data.subarray(off, off + 65536)));
      }
    }
  }

  historyUpTo(end) {
    return Buffer.concat(this.history).subarray(0, end - this.histStart);
  }

  attach(ws, resumeSeq) {
    if (this.ws && this.ws !== ws && this.ws.readyState === 1) this.ws.close(4009, "taken_over");
    this.ws = ws;
    ws.send(frame("W", Buffer.from(JSON.stringify({ sid: this.sid, user: this.agent.user }))));
    if (resumeSeq !== null && resumeSeq >= this.histStart && resumeSeq <= this.pos) {
      // Redraw up to what the page had, then send only what it has not drawn.
      ws.send(posFrame("S", resumeSeq, this.historyUpTo(resumeSeq)));
      const rest = Buffer.concat(this.history).subarray(resumeSeq - this.histStart);
      if (rest.length > 0) ws.send(posFrame("O", resumeSeq, rest));
    } else {
      ws.send(posFrame("S", this.pos, this.historyUpTo(this.pos)));
    }
    ws.on("message", (msg, isBinary) => {
      if (this.ws !== ws || this.agent.stalled.has(ws)) return;
      const m = Buffer.from(msg);
      if (!isBinary || m.length === 0) return ws.close(4500, "internal");
      switch (String.fromCharCode(m[0])) {
        case "I":
          this.proc.stdin.write(m.subarray(1));
          this.agent.inputFrames.push(m.length - 1);
          break;
        case "R": {
          const cols = m.readUInt16BE(1);
          const rows = m.readUInt16BE(3);
          this.resizes.push([cols, rows]);
          this.proc.stdio[3].write(`${cols} ${rows}\n`);
          break;
        }
        case "A":
          this.acked = Number(m.readBigUInt64BE(1));
          break;
        case "Q":
          ws.send(posFrame("S", this.pos, this.historyUpTo(this.pos)));
          break;
        default:
          ws.close(4500, "internal");
      }
    });
  }

  exited(code) {
    this.agent.sessions.delete(this.sid);
    const ws = this.ws;
    if (ws && ws.readyState === 1) {
      ws.send(frame("X", Buffer.from(JSON.stringify({ code }))));
      ws.close(1000, "");
    }
  }
}

export async function startHarness({ dist = path.join(here, "..", "dist"), port = 0, consolePort = 0 } = {}) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "devterm-harness-"));
  const tls = makeCert(tmp);
  const home = path.join(tmp, "home");
  execFileSync("mkdir", ["-p", home]);
  writeFileSync(path.join(home, ".bashrc"), "PS1='tester@harness:~$ '\n");
  const state = {
    relayId: "relay-harness",
    closeNext: [], // [{code, reason}] applied to the next sessions after their hello
    renewStatus: null, // a forced status for the renewal call
    pingStatus: null, // a forced status for /dt/ping
    // test controls: drop (end every browser socket), stall (every browser socket goes silent)
    used: new Set(),
    hellos: [],
    browserSockets: new Set(),
  };
  const agent = {
    sessions: new Map(),
    inputFrames: [],
    stalled: new Set(), // sockets that neither deliver nor send any more, yet stay open
    user: "tester",
    home,
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: home,
      TERM: "xterm-256color",
      LANG: "C.UTF-8",
      HISTFILE: "/dev/null",
    },
  };

  let consoleOrigin = "";
  const relay = https.createServer(tls, (req, res) => serveRelay(req, res));
  const consoleSrv = https.createServer(tls, (req, res) => serveConsole(req, res));
  await new Promise((r) => relay.listen(port, "127.0.0.1", r));
  await new Promise((r) => consoleSrv.listen(consolePort, "127.0.0.1", r));
  const relayOrigin = `https://127.0.0.1:${relay.address().port}`;
  consoleOrigin = `https://127.0.0.1:${consoleSrv.address().port}`;

  function serveRelay(req, res) {
    const url = new URL(req.url, relayOrigin);
    const p = url.pathname;
    const method = req.method ?? "GET";
    const getOrHead = () => {
      if (method === "GET" || method === "HEAD") return true;
      textAnswer(res, 405, { ...pageHeaders(req, "no-store", consoleOrigin), Allow: "GET, HEAD" }, "method not allowed");
      return false;
    };
    if (p === "/dt/ping") {
      if (!getOrHead()) return;
      const headers = { ...pageHeaders(req, "no-store", consoleOrigin), Vary: "Origin", "Content-Type": "application/json" };
      if (req.headers.origin === consoleOrigin) headers["Access-Control-Allow-Origin"] = consoleOrigin;
      if (state.pingStatus) return textAnswer(res, state.pingStatus, pageHeaders(req, "no-store", consoleOrigin), "unavailable");
      res.writeHead(200, headers);
      return res.end(method === "HEAD" ? undefined : JSON.stringify({ relay: state.relayId, console: consoleOrigin }) + "\n");
    }
    if (p === "/dt/") {
      if (!getOrHead()) return;
      const body = readFileSync(path.join(dist, "index.html"));
      res.writeHead(200, { ...pageHeaders(req, "no-store", consoleOrigin), "Content-Type": "text/html; charset=utf-8" });
      return res.end(method === "HEAD" ? undefined : body);
    }
    if (p.startsWith("/dt/assets/")) {
      if (!getOrHead()) return;
      const name = p.slice("/dt/assets/".length);
      let body;
      if (name !== "" && !name.includes("/") && name !== "." && name !== "..") {
        try {
          body = readFileSync(path.join(dist, "assets", name));
        } catch {
          body = null;
        }
      }
      if (!body) return textAnswer(res, 404, pageHeaders(req, "no-store", consoleOrigin), "404 page not found");
      const ext = name.slice(name.lastIndexOf("."));
      const type =
        ext === ".js" ? "text/javascript; charset=utf-8" : ext === ".css" ? "text/css; charset=utf-8" : "application/octet-stream";
      res.writeHead(200, { ...pageHeaders(req, "public, max-age=31536000, immutable", consoleOrigin), "Content-Type": type });
      return res.end(method === "HEAD" ? undefined : body);
    }
    textAnswer(res, 404, pageHeaders(req, "no-store", consoleOrigin), "404 page not found");
  }

  // ---- the relay's WebSocket and the agent behind it ----

  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: MAX_FRAME,
    perMessageDeflate: false,
    handleProtocols: (protocols) => (protocols.has(SUBPROTOCOL) ? SUBPROTOCOL : false),
  });
  relay.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, relayOrigin);
    let sameOrigin = false;
    try {
      sameOrigin = new URL(req.headers.origin).host === req.headers.host;
    } catch {
      sameOrigin = false;
    }
    if (url.pathname !== "/dt/ws" || !sameOrigin) {
      const headers = Object.entries(pageHeaders(req, "no-store", consoleOrigin)).map(([k, v]) => `${k}: ${v}\r\n`).join("");
      socket.end(`HTTP/1.1 403 Forbidden\r\n${headers}Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\nforbidden\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => browserSession(ws));
  });

  function closeWith(ws, category) {
    ws.close(CATEGORY_CODES[category] ?? 4500, CATEGORY_CODES[category] ? category : "internal");
  }

  function browserSession(ws) {
    state.browserSockets.add(ws);
    ws.on("close", () => state.browserSockets.delete(ws));
    if (ws.protocol !== SUBPROTOCOL) return closeWith(ws, "unsupported");
    const timer = setTimeout(() => closeWith(ws, "ticket_invalid"), 5000);
    ws.once("message", (msg, isBinary) => {
      clearTimeout(timer);
      const m = Buffer.from(msg);
      if (m.length > HELLO_LIMIT || !isBinary || m.length === 0 || m[0] !== 0x48) return closeWith(ws, "ticket_invalid");
      let hello;
      try {
        hello = JSON.parse(m.subarray(1).toString("utf8"));
      } catch {
        return closeWith(ws, "ticket_invalid");
      }
      if (hello.v !== 1) return closeWith(ws, "unsupported");
      if (!hello.ticket || !hello.cols || !hello.rows) return closeWith(ws, "ticket_invalid");
      state.hellos.push({ ...hello, ticket: undefined });
      const claims = claimsOf(hello.ticket);
      if (!claims || typeof claims.jti !== "string") return closeWith(ws, "ticket_invalid");
      if (claims.exp * 1000 < Date.now() - 15000 || state.used.has(claims.jti)) {
        return closeWith(ws, "ticket_expired_or_used");
      }
      state.used.add(claims.jti);
      const forced = state.closeNext.shift();
      if (forced) return ws.close(forced.code, forced.reason ?? "");
      attachAgent(ws, hello);
    });
  }

  function attachAgent(ws, hello) {
    const resume = hello.resume && typeof hello.resume.sid === "string" ? hello.resume : null;
    let session = resume ? agent.sessions.get(resume.sid) : undefined;
    if (!session) {
      session = new ShellSession(agent, hello.cols, hello.rows);
      agent.sessions.set(session.sid, session);
      session.attach(ws, null);
    } else {
      session.attach(ws, Number(resume.seq));
    }
  }

  // ---- console ----

  function mint(opts = {}) {
    const now = Math.floor(Date.now() / 1000);
    const display = {
      dev: opts.dev ?? "dev-harness-1",
      dn: opts.dn ?? "build-box",
      rn: opts.rn ?? "hk-1",
      vip: opts.vip ?? "100.64.3.17",
      slot: opts.slot ?? 1,
      user: opts.user ?? "tester",
    };
    if (opts.remark) display.remark = opts.remark;
    const open = unsigned({ v: 1, jti: randomBytes(8).toString("hex"), iat: now, exp: now + 90, vacct: "acct-1", role: "owner", share: "", relay: state.relayId, ...display, dt: "device-ticket" });
    return open;
  }
  function mintRenew(opts = {}) {
    const now = Math.floor(Date.now() / 1000);
    return unsigned({ v: 1, jti: randomBytes(8).toString("hex"), iat: now, exp: now + (opts.renewTtl ?? 3600), vacct: "acct-1", role: "owner", share: "", relay: state.relayId, slot: opts.slot ?? 1, display: opts });
  }

  async function readBody(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    return Buffer.concat(chunks).toString("utf8");
  }

  async function serveConsole(req, res) {
    const url = new URL(req.url, consoleOrigin);
    const cors = {
      "Access-Control-Allow-Origin": relayOrigin,
      "Access-Control-Allow-Credentials": "true",
      Vary: "Origin",
    };
    const json = (status, body) => {
      res.writeHead(status, { ...cors, "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === "/ui/admin/devterm/renew") {
      if (req.method === "OPTIONS") {
        res.writeHead(204, {
          ...cors,
          "Access-Control-Allow-Methods": "POST",
          "Access-Control-Allow-Headers": "Content-Type, X-Devterm-Renew",
          "Access-Control-Max-Age": "600",
        });
        return res.end();
      }
      let body = {};
      try {
        body = JSON.parse(await readBody(req));
      } catch {
        return json(400, { error: "bad request" });
      }
      if (state.renewStatus) return json(state.renewStatus, { error: "forced" });
      const c = claimsOf(body.renew);
      if (!c || req.headers["x-devterm-renew"] !== "1") return json(400, { error: "bad renew" });
      if (c.exp * 1000 < Date.now()) return json(409, { error: "renew expired" });
      return json(200, { ticket: mint(c.display ?? {}) });
    }
    if (url.pathname === "/ui/admin/devterm") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end("<!doctype html><title>console</title><p>console</p>");
    }
    if (url.pathname === "/test/mint" && req.method === "POST") {
      const opts = JSON.parse((await readBody(req)) || "{}");
      return json(200, { t: mint(opts), r: mintRenew(opts) });
    }
    if (url.pathname === "/test/control" && req.method === "POST") {
      const c = JSON.parse((await readBody(req)) || "{}");
      if (c.closeNext) state.closeNext.push(...c.closeNext);
      if ("renewStatus" in c) state.renewStatus = c.renewStatus;
      if ("pingStatus" in c) state.pingStatus = c.pingStatus;
      if (c.drop) for (const ws of state.browserSockets) ws.terminate();
      if (c.stall) for (const ws of state.browserSockets) agent.stalled.add(ws);
      return json(200, { ok: true });
    }
    if (url.pathname === "/test/state") {
      return json(200, {
        hellos: state.hellos,
        inputFrames: agent.inputFrames,
        sessions: [...agent.sessions.values()].map((s) => ({ sid: s.sid, pos: s.pos, acked: s.acked, resizes: s.resizes })),
      });
    }
    res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
    res.end("404 page not found\n");
  }

  return {
    relayOrigin,
    consoleOrigin,
    state,
    async close() {
      for (const ws of state.browserSockets) ws.terminate();
      for (const s of agent.sessions.values()) s.proc.kill("SIGKILL");
      await new Promise((r) => relay.close(r));
      await new Promise((r) => consoleSrv.close(r));
      relay.closeAllConnections?.();
      consoleSrv.closeAllConnections?.();
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (n, d) => {
    const i = process.argv.indexOf(n);
    return i >= 0 ? process.argv[i + 1] : d;
  };
  const h = await startHarness({
    dist: arg("--dist", undefined),
    port: Number(arg("--port", 0)),
    consolePort: Number(arg("--console-port", 0)),
  });
  console.log(`relay ${h.relayOrigin}/dt/   console ${h.consoleOrigin}`);
  const stop = () => h.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
