// The session engine: one terminal session through the relay, resumed across
// socket drops, with ticket renewal through the console. It touches the
// browser only through the ports below, so it runs under node with fakes.

import {
  FrameType,
  ProtocolError,
  SUBPROTOCOL,
  categoryFromClose,
  checkFrame,
  decodeJSONPayload,
  decodePositioned,
  encodeAck,
  encodeFrame,
  encodeHello,
  encodeResize,
} from "./protocol.js";
import { backoffDelay, policyOf, statusText, stopText } from "./policy.js";
import { TitleData, buildTitle, buildTooltip, deviceIdOf, expiryMsOf, titleDataOf } from "./tickets.js";

export const STABLE_MS = 30000;
export const RELAY_GONE_MS = 600000;
export const RELAY_STREAK_FORGET_MS = 120000;
export const BUDGET_MS = 12 * 3600 * 1000;
export const PING_TIMEOUT_MS = 3000;
export const RENEW_TIMEOUT_MS = 5000;
export const RESIZE_DEBOUNCE_MS = 250;
export const ACK_NOW_BYTES = 32768;
export const ACK_DELAY_MS = 50;
export const MAX_INPUT_CHUNK = 32768;
/** Input typed while the session is not ready is kept up to this many bytes. */
export const PENDING_MAX = 65536;
/**
 * How long input may go unanswered (nothing at all received on the socket) before the socket is
 * suspected dead and the relay is pinged. A shell echoes a typed key as soon as the device gets
 * it, and a full screen program redraws, so an answer normally comes within one round trip.
 * Measured from the browser (socket frame out to the next frame in, 200 keys typed 40 ms apart)
 * on a shared 2-core machine at load average 5, through the local stand-in for relay and device
 * (a shell on a pseudo-terminal): median 14 ms, slowest 34 ms. The real path adds the front
 * proxy, the overlay and the device's link, and a mobile network round trips of up to about a
 * second on a poor link. 5000 ms is several times the slowest answer to expect on a working
 * link, so a live socket is almost never suspected, and still well
 * inside the minutes that TCP takes to give up on a connection whose network path has gone (a
 * phone moving between networks). Input that gets no echo (a password prompt) costs at most one
 * ping, and a resumed reconnect when the relay answers it while the socket stays silent.
 */
export const SILENT_MS = 5000;

export const RENEW_PATH = "/ui/admin/devterm/renew";
export const CONSOLE_PATH = "/ui/admin/devterm";

export type TimerHandle = unknown;

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(h: TimerHandle): void;
}

/** The part of the browser WebSocket the engine uses. */
export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount?: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
}
export const SOCKET_OPEN = 1;

export interface FetchResponse {
  status: number;
  json(): Promise<unknown>;
}
export type FetchFn = (url: string, init: Record<string, unknown>) => Promise<FetchResponse>;

export interface TerminalPort {
  readonly cols: number;
  readonly rows: number;
  /** `snapshot`: a full redraw of the screen, not part of the output stream. */
  write(data: Uint8Array, drawn: () => void, snapshot: boolean): void;
}

export interface UiPort {
  setTitle(title: string, tooltip: string): void;
  /** The status line; `waiting` while a retry waits out its back-off (the page offers to retry now). */
  setStatus(text: string, waiting: boolean): void;
  notice(text: string): void;
  /**
   * `action`: the stop panel's button, "reopen" after an exit, "takeBack" when another tab took
   * the session (both call reopen()), or none.
   */
  showStop(text: string, action: StopAction, consoleLink: { href: string; text: string } | null): void;
  hideStop(): void;
  focus(): void;
  /** Called at every connect with the device id of the open ticket. */
  deviceChanged(deviceId: string): void;
}

export type StopAction = "reopen" | "takeBack" | null;

export interface RenewStore {
  get(): string | null;
  set(ticket: string): void;
}

export interface EngineDeps {
  clock: Clock;
  random: () => number;
  openSocket: (url: string, protocol: string) => SocketLike;
  fetch: FetchFn;
  wsUrl: string;
  pingUrl: string;
  online: () => boolean;
  term: TerminalPort;
  ui: UiPort;
  renew: RenewStore;
  ua: string;
}

interface RenewOutcome {
  ticket: string | null;
  status: number | null; // null: no answer
}

export class SessionEngine {
  private readonly d: EngineDeps;
  private socket: SocketLike | null = null;
  consoleOrigin = "";
  sid = "";
  welcomed = false;
  stopped = false;
  exit: { code?: number } | null = null;
  attempts = 0;
  renewedOnce = false;
  expected = 0;
  rendered = 0;
  lastAck = -1;
  awaitingSnapshot = true;
  private epoch = 0; // bumped when positions restart, so late draw callbacks are ignored
  private helloSize = { cols: 0, rows: 0 }; // the size the current socket's hello announced
  private ackTimer: TimerHandle | null = null;
  private resizeTimer: TimerHandle | null = null;
  private stableTimer: TimerHandle | null = null;
  private retryTimer: TimerHandle | null = null;
  private probing = false;
  private statusBase = "";
  // Input typed while not ready, sent after the next welcome of the same session.
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private pendingFull = false;
  // Liveness: input went out at `unansweredSince` and nothing has come back since.
  private silentTimer: TimerHandle | null = null;
  /** The socket is suspected dead: new input is held until it speaks again or is replaced. */
  suspect = false;
  /**
   * Input that expects no answer for a while (a file upload, whose receiver stays quiet until
   * the end): it does not count towards the silent-socket check.
   */
  quietInput = false;
  relayDownSince: number | null = null;
  relayDownLast: number | null = null;
  readonly pageOpenedAt: number;
  private titleData: TitleData | null = null;
  private welcomeUser = "";

  constructor(deps: EngineDeps) {
    this.d = deps;
    this.pageOpenedAt = deps.clock.now();
  }

  get relayName(): string {
    return this.titleData ? this.titleData.relayName : "";
  }

  start(ticket: string | null): void {
    if (ticket) {
      void this.ping();
      this.connect(ticket);
    } else {
      void this.probeAndConnect();
    }
  }

  ready(): boolean {
    return this.socket !== null && this.socket.readyState === SOCKET_OPEN && this.welcomed;
  }

  input(bytes: Uint8Array): void {
    if (bytes.length === 0 || this.stopped) return;
    if (this.ready() && !this.suspect && this.pending.length === 0) {
      this.sendInput(bytes);
      return;
    }
    if (this.pendingBytes + bytes.length > PENDING_MAX) {
      // Whole inputs only: a cut one could split a character or an escape sequence.
      if (!this.pendingFull) this.d.ui.notice(`未连接时最多保留 ${PENDING_MAX / 1024} KiB 输入，多出的没有保留`);
      this.pendingFull = true;
      return;
    }
    this.pending.push(bytes.slice());
    this.pendingBytes += bytes.length;
    this.showStatus();
  }

  /** Bytes given to the socket that it has not sent yet, plus input held while not ready. */
  backlog(): number {
    return (this.socket?.bufferedAmount ?? 0) + this.pendingBytes;
  }

  /** Bytes of input held until the session is ready again. */
  get pendingInput(): number {
    return this.pendingBytes;
  }

  private sendInput(bytes: Uint8Array): void {
    for (let off = 0; off < bytes.length; off += MAX_INPUT_CHUNK) {
      this.send(encodeFrame(FrameType.Input, bytes.subarray(off, off + MAX_INPUT_CHUNK)));
    }
    if (this.silentTimer === null && !this.quietInput) {
      const ws = this.socket;
      this.silentTimer = this.d.clock.setTimeout(() => {
        this.silentTimer = null;
        if (this.socket === ws) void this.checkSilent(ws!);
      }, SILENT_MS);
    }
  }

  private flushPending(): void {
    const held = this.pending;
    this.pending = [];
    this.pendingBytes = 0;
    this.pendingFull = false;
    for (const b of held) this.sendInput(b);
    this.showStatus();
  }

  private discardPending(): void {
    if (this.pendingBytes > 0) this.d.ui.notice(`断线期间输入的 ${this.pendingBytes} 字节没有发出：会话没有接上`);
    this.pending = [];
    this.pendingBytes = 0;
    this.pendingFull = false;
    this.showStatus();
  }

  /** Something arrived on the current socket: it is alive. */
  private heard(): void {
    this.clear("silentTimer");
    if (this.suspect) {
      this.suspect = false;
      if (this.ready()) this.flushPending();
    }
  }

  /**
   * Input went unanswered for SILENT_MS. Hold new input and ask the relay whether it is there:
   * when it answers while this socket still says nothing, the socket is dead (its network path
   * went away without a close) and a resumed one replaces it at once. When the relay does not
   * answer either, the network is down: keep the socket, which may carry on when the network is
   * back, and ask again later (or as soon as the browser says it is online).
   */
  private async checkSilent(ws: SocketLike): Promise<void> {
    this.suspect = true;
    this.showStatus();
    const ok = await this.ping();
    if (this.socket !== ws || !this.suspect || this.stopped) return;
    if (ok) {
      this.replaceSocket("连接无响应，重连中");
      return;
    }
    this.clear("silentTimer");
    this.silentTimer = this.d.clock.setTimeout(() => {
      this.silentTimer = null;
      if (this.socket === ws && this.suspect) void this.checkSilent(ws);
    }, SILENT_MS);
  }

  /** Drops the current socket without waiting for its close and connects again with resume. */
  private replaceSocket(status: string): void {
    const ws = this.socket;
    this.socket = null;
    this.endSocket();
    this.suspect = false;
    this.statusBase = status;
    this.showStatus();
    try {
      ws?.close();
    } catch {
      // already closing
    }
    void this.probeAndConnect();
  }

  /**
   * The browser says the network is gone: input typed from now on is held rather than written
   * into a socket that may not survive, and the socket is checked when the network is back.
   */
  offline(): void {
    if (this.stopped || !this.ready()) return;
    this.suspect = true;
    this.clear("silentTimer");
    this.showStatus();
  }

  /**
   * Retries now instead of at the end of the back-off: the browser says the network is back or
   * the page is visible again, or the user asked. A socket under suspicion is checked now.
   */
  retryNow(): void {
    if (this.stopped) return;
    if (this.retryTimer !== null) {
      this.clear("retryTimer");
      this.showStatus();
      void this.probeAndConnect();
    } else if (this.suspect && this.socket) {
      this.clear("silentTimer");
      void this.checkSilent(this.socket);
    }
  }

  resize(): void {
    this.clear("resizeTimer");
    this.resizeTimer = this.d.clock.setTimeout(() => {
      this.resizeTimer = null;
      if (this.ready()) this.send(encodeResize(this.d.term.cols, this.d.term.rows));
    }, RESIZE_DEBOUNCE_MS);
  }

  reopen(): void {
    this.d.ui.hideStop();
    this.stopped = false;
    this.exit = null;
    this.attempts = 0;
    this.renewedOnce = false;
    this.relayDownSince = null;
    this.relayDownLast = null;
    void this.probeAndConnect();
    this.d.ui.focus();
  }

  // ---- connection ----

  connect(ticket: string): void {
    const td = titleDataOf(ticket);
    if (td) {
      this.titleData = td;
      this.welcomeUser = "";
      this.updateTitle();
    }
    this.d.ui.deviceChanged(deviceIdOf(ticket));

    const ws = this.d.openSocket(this.d.wsUrl, SUBPROTOCOL);
    ws.binaryType = "arraybuffer";
    this.socket = ws;
    this.welcomed = false;
    this.awaitingSnapshot = true;
    this.lastAck = -1;
    this.suspect = false;
    this.clear("silentTimer");
    let failed = false;

    ws.onopen = () => {
      if (this.socket !== ws) return;
      const resume = this.sid !== "" ? { sid: this.sid, seq: this.rendered } : null;
      this.helloSize = { cols: this.d.term.cols, rows: this.d.term.rows };
      ws.send(encodeHello(ticket, this.d.term.cols, this.d.term.rows, resume, this.d.ua));
    };
    ws.onmessage = (ev) => {
      if (this.socket !== ws || failed) return;
      this.heard();
      try {
        this.handleFrame(toBytes(ev.data));
      } catch (e) {
        failed = true;
        ws.close(4500, "internal");
        if (!(e instanceof ProtocolError)) console.error(e);
      }
    };
    ws.onclose = (ev) => {
      if (this.socket !== ws) return;
      this.onClose(ev.code, ev.reason);
    };
    ws.onerror = () => {};
  }

  private send(frame: Uint8Array): void {
    const ws = this.socket;
    if (ws && ws.readyState === SOCKET_OPEN) ws.send(frame);
  }

  private handleFrame(frame: Uint8Array): void {
    checkFrame(frame);
    switch (frame[0]) {
      case FrameType.Welcome:
        return this.onWelcome(decodeJSONPayload(frame));
      case FrameType.Snapshot:
        return this.onSnapshot(frame);
      case FrameType.Output:
        return this.onOutput(frame);
      case FrameType.Exit: {
        const x = decodeJSONPayload(frame);
        this.exit = typeof x.code === "number" ? { code: x.code } : {};
        return;
      }
      default:
        throw new ProtocolError(`devtermproto: unexpected frame type 0x${frame[0].toString(16)}`);
    }
  }

  private onWelcome(w: Record<string, unknown>): void {
    if (w.reset === "helper_restarted") this.d.ui.notice("设备终端组件已更新，会话已重置");
    const sid = typeof w.sid === "string" ? w.sid : "";
    // Held input belongs to the session the user was looking at: it goes on only when that one
    // was resumed (or none was open yet).
    const resumed = (this.sid === "" || sid === this.sid) && w.reset !== "helper_restarted";
    if (sid !== this.sid) {
      this.expected = 0;
      this.rendered = 0;
      this.epoch++;
    }
    this.sid = sid;
    if (typeof w.user === "string" && w.user !== "") {
      this.welcomeUser = w.user;
      this.updateTitle();
    }
    this.welcomed = true;
    // A resize while the relay was still checking the ticket and dialling (the phone's keyboard
    // opening, a rotation) could not be sent then: the device learns the size now.
    if (this.d.term.cols !== this.helloSize.cols || this.d.term.rows !== this.helloSize.rows) {
      this.send(encodeResize(this.d.term.cols, this.d.term.rows));
    }
    this.renewedOnce = false;
    this.statusBase = "";
    if (resumed) this.flushPending();
    else this.discardPending();
    this.showStatus();
    this.clear("stableTimer");
    this.stableTimer = this.d.clock.setTimeout(() => {
      this.stableTimer = null;
      this.attempts = 0;
    }, STABLE_MS);
  }

  private onSnapshot(frame: Uint8Array): void {
    const { pos, data } = decodePositioned(frame);
    this.awaitingSnapshot = false;
    this.expected = pos;
    const out = new Uint8Array(2 + data.length);
    out[0] = 0x1b;
    out[1] = 0x63; // ESC c: full reset before the redraw
    out.set(data, 2);
    const epoch = this.epoch;
    this.d.term.write(
      out,
      () => {
        if (epoch !== this.epoch) return;
        this.rendered = pos;
        this.sendAck();
      },
      true,
    );
  }

  private onOutput(frame: Uint8Array): void {
    if (this.awaitingSnapshot) return;
    const { pos, data } = decodePositioned(frame);
    if (pos > this.expected) {
      this.awaitingSnapshot = true;
      this.send(encodeFrame(FrameType.Resync));
      return;
    }
    const end = pos + data.length;
    if (end <= this.expected) return;
    const fresh = pos < this.expected ? data.subarray(this.expected - pos) : data;
    this.expected = end;
    const epoch = this.epoch;
    this.d.term.write(
      fresh,
      () => {
        if (epoch !== this.epoch) return;
        this.rendered = end;
        this.scheduleAck();
      },
      false,
    );
  }

  private scheduleAck(): void {
    if (this.rendered - this.lastAck >= ACK_NOW_BYTES) {
      this.sendAck();
    } else if (this.ackTimer === null) {
      this.ackTimer = this.d.clock.setTimeout(() => {
        this.ackTimer = null;
        this.sendAck();
      }, ACK_DELAY_MS);
    }
  }

  private sendAck(): void {
    this.clear("ackTimer");
    const ws = this.socket;
    // Not before the welcome: a draw of the previous socket's output may finish meanwhile, and
    // the welcome may name a new session whose positions that one does not count.
    if (ws && ws.readyState === SOCKET_OPEN && this.welcomed && this.rendered !== this.lastAck) {
      this.lastAck = this.rendered;
      ws.send(encodeAck(this.rendered));
    }
  }

  /** Timers and flags that belong to one socket. */
  private endSocket(): void {
    this.clear("stableTimer");
    this.clear("ackTimer");
    this.clear("resizeTimer");
    this.clear("silentTimer");
    this.welcomed = false;
  }

  private onClose(code: number, reason: string): void {
    this.endSocket();
    this.suspect = false;
    if (this.stopped) return;
    if (this.exit) {
      this.stop("exited", this.exit.code);
      return;
    }
    const category = categoryFromClose(code, reason);
    switch (policyOf(category)) {
      case "stop":
        this.stop(category);
        return;
      case "renew":
        if (this.renewedOnce) {
          this.stop(category);
        } else {
          this.renewedOnce = true;
          void this.probeAndConnect();
        }
        return;
      case "backoff":
        this.scheduleRetry(category);
        return;
    }
  }

  // ---- reconnection ----

  budgetDeadline(): number {
    let deadline = this.pageOpenedAt + BUDGET_MS;
    const renew = this.d.renew.get();
    const exp = renew ? expiryMsOf(renew) : null;
    if (exp !== null && exp < deadline) deadline = exp;
    return deadline;
  }

  private scheduleRetry(category: string): void {
    if (this.d.clock.now() >= this.budgetDeadline()) {
      this.stop("renew_missing");
      return;
    }
    this.attempts++;
    this.statusBase = statusText(category, this.relayName, this.attempts);
    this.clear("retryTimer");
    this.retryTimer = this.d.clock.setTimeout(() => {
      this.retryTimer = null;
      this.showStatus();
      void this.probeAndConnect();
    }, backoffDelay(this.attempts, this.d.random()));
    this.showStatus();
  }

  private showStatus(): void {
    let text = this.statusBase;
    if (this.pendingBytes > 0) {
      const held = `待发送 ${this.pendingBytes} 字节`;
      text = text === "" ? `${held}，连上后发出` : `${text}；${held}`;
    }
    this.d.ui.setStatus(text, this.retryTimer !== null);
  }

  async probeAndConnect(): Promise<void> {
    if (this.probing) return;
    this.probing = true;
    try {
      await this.probe();
    } finally {
      this.probing = false;
    }
  }

  private async probe(): Promise<void> {
    const renewTicket = this.d.renew.get();
    if (!renewTicket) {
      this.stop("renew_missing");
      return;
    }
    let pingOk: boolean;
    let renewal: RenewOutcome;
    if (this.consoleOrigin === "") {
      pingOk = await this.ping();
      renewal = this.consoleOrigin === "" ? { ticket: null, status: null } : await this.renewTicket(renewTicket);
    } else {
      [pingOk, renewal] = await Promise.all([this.ping(), this.renewTicket(renewTicket)]);
    }
    if (this.stopped) return;

    const now = this.d.clock.now();
    if (this.relayDownLast !== null && now - this.relayDownLast > RELAY_STREAK_FORGET_MS) {
      this.relayDownSince = null;
      this.relayDownLast = null;
    }
    const streak = this.relayDownSince === null ? 0 : now - this.relayDownSince;

    switch (renewal.status) {
      case 401:
        return this.stop("login_expired");
      case 403:
        return this.stop("forbidden");
      case 409:
      case 400:
        return this.stop("reopen");
    }
    if (!this.d.online()) return this.scheduleRetry("network");
    if (pingOk) {
      if (renewal.ticket) return this.connect(renewal.ticket);
      return this.scheduleRetry("network");
    }
    if (renewal.ticket !== null || renewal.status !== null) {
      if (streak >= RELAY_GONE_MS) return this.stop("relay_unreachable");
      if (this.relayDownSince === null) this.relayDownSince = now;
      this.relayDownLast = now;
      return this.scheduleRetry("relay_unreachable");
    }
    return this.scheduleRetry("network");
  }

  /**
   * Fetches and, for a 200, reads the JSON body, all within `ms`: a body that stalls after the
   * headers is given up like an answer that never came (else the probe would wait forever and
   * no retry would follow). `body` is undefined when there is none or it is not JSON.
   */
  private async fetchJSON(url: string, init: Record<string, unknown>, ms: number): Promise<{ status: number; body: unknown }> {
    const ctl = new AbortController();
    const timedOut = new Promise<never>((_, reject) => {
      ctl.signal.addEventListener("abort", () => reject(new Error("timeout")), { once: true });
    });
    timedOut.catch(() => {});
    const timer = this.d.clock.setTimeout(() => ctl.abort(), ms);
    try {
      const res = await Promise.race([this.d.fetch(url, { ...init, signal: ctl.signal }), timedOut]);
      let body: unknown = undefined;
      if (res.status === 200) {
        try {
          body = await Promise.race([res.json(), timedOut]);
        } catch {
          body = undefined;
        }
      }
      return { status: res.status, body };
    } finally {
      this.d.clock.clearTimeout(timer);
    }
  }

  /** Asks the relay whether it is alive; learns the console origin on the way. */
  async ping(): Promise<boolean> {
    try {
      const { status, body } = await this.fetchJSON(this.d.pingUrl, { method: "GET", cache: "no-store" }, PING_TIMEOUT_MS);
      if (status !== 200) return false;
      if (body === null || typeof body !== "object" || Array.isArray(body)) return false;
      const b = body as Record<string, unknown>;
      if (typeof b.relay !== "string" || b.relay === "") return false;
      if (typeof b.console === "string" && isWebOrigin(b.console)) this.consoleOrigin = b.console;
      this.relayDownSince = null;
      this.relayDownLast = null;
      return true;
    } catch {
      return false;
    }
  }

  private async renewTicket(renew: string): Promise<RenewOutcome> {
    let res: { status: number; body: unknown };
    try {
      res = await this.fetchJSON(
        this.consoleOrigin + RENEW_PATH,
        {
          method: "POST",
          credentials: "include",
          cache: "no-store",
          headers: { "Content-Type": "application/json", "X-Devterm-Renew": "1" },
          body: JSON.stringify({ renew }),
        },
        RENEW_TIMEOUT_MS,
      );
    } catch {
      return { ticket: null, status: null };
    }
    if (res.status !== 200) return { ticket: null, status: res.status };
    const body = res.body; // undefined when unreadable or late: a bad answer
    const t = body && typeof body === "object" ? (body as Record<string, unknown>).ticket : undefined;
    if (typeof t === "string" && t !== "") return { ticket: t, status: 200 };
    return { ticket: null, status: 502 };
  }

  stop(category: string, exitCode?: number): void {
    this.stopped = true;
    this.clear("retryTimer");
    this.statusBase = "";
    this.discardPending();
    this.showStatus();
    let link: { href: string; text: string } | null = null;
    if (this.consoleOrigin !== "") {
      link = {
        href: this.consoleOrigin + CONSOLE_PATH,
        text: category === "no_user_linux" ? "去控制台指定用户" : "回控制台",
      };
    }
    const action: StopAction = category === "exited" ? "reopen" : category === "taken_over" ? "takeBack" : null;
    this.d.ui.showStop(stopText(category, this.relayName, exitCode), action, link);
  }

  private updateTitle(): void {
    if (!this.titleData) return;
    this.d.ui.setTitle(buildTitle(this.titleData, this.welcomeUser), buildTooltip(this.titleData));
  }

  private clear(name: "ackTimer" | "resizeTimer" | "stableTimer" | "retryTimer" | "silentTimer"): void {
    const h = this[name];
    if (h !== null) {
      this.d.clock.clearTimeout(h);
      this[name] = null;
    }
  }
}

export function isWebOrigin(s: string): boolean {
  try {
    const u = new URL(s);
    return (u.protocol === "http:" || u.protocol === "https:") && u.origin === s;
  } catch {
    return false;
  }
}

function toBytes(data: unknown): Uint8Array {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (data instanceof Uint8Array) return data;
  // text messages are not part of the protocol
  throw new ProtocolError("devtermproto: malformed frame");
}
