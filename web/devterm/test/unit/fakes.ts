// Fakes for driving the session engine under node: a manual clock, a socket
// that records frames, a terminal that draws when told to, and a scripted fetch.

import { Clock, EngineDeps, FetchResponse, SessionEngine, SocketLike, StopAction } from "../../src/engine.js";

export class FakeClock implements Clock {
  t = 1_700_000_000_000;
  private seq = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();

  now(): number {
    return this.t;
  }
  setTimeout(fn: () => void, ms: number): number {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + Math.max(0, ms), fn });
    return id;
  }
  clearTimeout(h: unknown): void {
    this.timers.delete(h as number);
  }
  pending(): number[] {
    return [...this.timers.values()].map((x) => x.at - this.t).sort((a, b) => a - b);
  }
  /** Moves time forward, firing due timers in order (and letting promises settle between them). */
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      await settle();
      let next: [number, { at: number; fn: () => void }] | null = null;
      for (const e of this.timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
      if (!next) break;
      this.timers.delete(next[0]);
      this.t = next[1].at;
      next[1].fn();
    }
    this.t = end;
    await settle();
  }
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

export class FakeSocket implements SocketLike {
  binaryType = "";
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: Uint8Array[] = [];
  closedWith: [number | undefined, string | undefined] | null = null;

  constructor(
    readonly url: string,
    readonly protocol: string,
  ) {}

  send(data: Uint8Array): void {
    this.sent.push(new Uint8Array(data));
  }
  close(code?: number, reason?: string): void {
    this.closedWith = [code, reason];
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(frame: Uint8Array): void {
    const copy = new Uint8Array(frame);
    this.onmessage?.({ data: copy.buffer });
  }
  closeFromServer(code: number, reason = ""): void {
    this.readyState = 3;
    this.onclose?.({ code, reason });
  }
  /** Sent frames of one type, payload only. */
  frames(type: string): Uint8Array[] {
    return this.sent.filter((f) => f[0] === type.charCodeAt(0)).map((f) => f.subarray(1));
  }
  hello(): Record<string, unknown> {
    return JSON.parse(new TextDecoder().decode(this.frames("H")[0]));
  }
}

export class FakeTerminal {
  cols = 120;
  rows = 40;
  written: Uint8Array[] = [];
  private queue: (() => void)[] = [];
  autoDraw = true;

  write(data: Uint8Array, drawn: () => void): void {
    this.written.push(new Uint8Array(data));
    if (this.autoDraw) drawn();
    else this.queue.push(drawn);
  }
  draw(): void {
    const q = this.queue;
    this.queue = [];
    q.forEach((f) => f());
  }
  text(): string {
    return this.written.map((w) => new TextDecoder().decode(w)).join("");
  }
}

export interface Answer {
  status: number;
  body?: unknown;
}
type Responder = Answer | "fail" | ((init: Record<string, unknown>) => Answer | "fail");

export class FakeFetch {
  ping: Responder = { status: 200, body: { relay: "r1", console: "https://console.example" } };
  renew: Responder = { status: 200, body: { ticket: "" } };
  calls: { url: string; init: Record<string, unknown> }[] = [];

  fn = async (url: string, init: Record<string, unknown>): Promise<FetchResponse> => {
    this.calls.push({ url, init });
    let r = url.endsWith("/dt/ping") ? this.ping : this.renew;
    if (typeof r === "function") r = r(init);
    if (r === "fail") throw new TypeError("network");
    const { status, body } = r;
    return { status, json: async () => body };
  };
  count(suffix: string): number {
    return this.calls.filter((c) => c.url.endsWith(suffix)).length;
  }
}

export interface UiLog {
  title: string;
  tooltip: string;
  status: string;
  waiting: boolean;
  notice: string;
  stop: { text: string; action: StopAction; link: { href: string; text: string } | null } | null;
  devices: string[];
}

export function b64url(s: string): string {
  return Buffer.from(s, "utf8").toString("base64url");
}

export function ticket(claims: Record<string, unknown>): string {
  return `${b64url('{"alg":"EdDSA"}')}.${b64url(JSON.stringify(claims))}.sig`;
}

export const OPEN_CLAIMS = { dev: "dev-1", dn: "build-box", rn: "hk-1", vip: "100.64.3.17", slot: 2, user: "alice" };

export function makeEngine(opts: { renew?: string | null; online?: boolean } = {}) {
  const clock = new FakeClock();
  const fetch = new FakeFetch();
  const term = new FakeTerminal();
  const sockets: FakeSocket[] = [];
  const ui: UiLog = { title: "", tooltip: "", status: "", waiting: false, notice: "", stop: null, devices: [] };
  let renewValue: string | null =
    opts.renew === undefined ? ticket({ exp: Math.floor(clock.t / 1000) + 86400 }) : opts.renew;
  let random = 0.5;
  const deps: EngineDeps = {
    clock,
    random: () => random,
    openSocket: (url, protocol) => {
      const s = new FakeSocket(url, protocol);
      sockets.push(s);
      return s;
    },
    fetch: (url, init) => fetch.fn(url, init),
    wsUrl: "wss://relay.example/dt/ws",
    pingUrl: "/dt/ping",
    online: () => opts.online ?? true,
    term,
    ui: {
      setTitle: (t, tip) => {
        ui.title = t;
        ui.tooltip = tip;
      },
      setStatus: (s, waiting) => {
        ui.status = s;
        ui.waiting = waiting;
      },
      notice: (n) => (ui.notice = n),
      showStop: (text, action, link) => (ui.stop = { text, action, link }),
      hideStop: () => (ui.stop = null),
      focus: () => {},
      deviceChanged: (id) => ui.devices.push(id),
    },
    renew: { get: () => renewValue, set: (v) => (renewValue = v) },
    ua: "linux",
  };
  const engine = new SessionEngine(deps);
  return {
    engine,
    clock,
    fetch,
    term,
    sockets,
    ui,
    setRandom: (r: number) => (random = r),
    last: () => sockets[sockets.length - 1],
  };
}

const enc = new TextEncoder();

export function posFrame(type: string, pos: number, data: string | Uint8Array): Uint8Array {
  const bytes = typeof data === "string" ? enc.encode(data) : data;
  const out = new Uint8Array(9 + bytes.length);
  out[0] = type.charCodeAt(0);
  new DataView(out.buffer).setBigUint64(1, BigInt(pos));
  out.set(bytes, 9);
  return out;
}

export function jsonFrame(type: string, obj: unknown): Uint8Array {
  const body = enc.encode(JSON.stringify(obj));
  const out = new Uint8Array(1 + body.length);
  out[0] = type.charCodeAt(0);
  out.set(body, 1);
  return out;
}

export function readPos(payload: Uint8Array): number {
  return Number(new DataView(payload.buffer, payload.byteOffset, 8).getBigUint64(0));
}
