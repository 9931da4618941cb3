// Device-terminal frames as the browser speaks them: one binary WebSocket
// message per frame, a type byte followed by the payload.

export const SUBPROTOCOL = "kalto-devterm.v1";
export const MAX_FRAME = 4194304;
export const MAX_SAFE_POS = Number.MAX_SAFE_INTEGER; // 2^53 - 1

export const FrameType = {
  Hello: 0x48, // 'H'
  Input: 0x49, // 'I'
  Resize: 0x52, // 'R'
  Ack: 0x41, // 'A'
  Resync: 0x51, // 'Q'
  Welcome: 0x57, // 'W'
  Snapshot: 0x53, // 'S'
  Output: 0x4f, // 'O'
  Exit: 0x58, // 'X'
} as const;

export class ProtocolError extends Error {}

export const ERR_MALFORMED = "devtermproto: malformed frame";
export const ERR_TOO_LARGE = "devtermproto: frame too large";
export const ERR_SEQ_RANGE = "devtermproto: seq out of range";
export const ERR_BAD_SEQ = "devtermproto: bad seq";

const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

export function encodeFrame(type: number, payload?: Uint8Array): Uint8Array {
  const n = payload ? payload.length : 0;
  const out = new Uint8Array(1 + n);
  out[0] = type;
  if (payload) out.set(payload, 1);
  return out;
}

export function encodePos(pos: number): Uint8Array {
  if (!Number.isSafeInteger(pos) || pos < 0) throw new ProtocolError(ERR_BAD_SEQ);
  const out = new Uint8Array(8);
  const view = new DataView(out.buffer);
  view.setUint32(0, Math.floor(pos / 0x100000000));
  view.setUint32(4, pos % 0x100000000);
  return out;
}

export function decodePos(bytes: Uint8Array, offset = 0): number {
  if (bytes.length - offset < 8) throw new ProtocolError(ERR_MALFORMED);
  const view = new DataView(bytes.buffer, bytes.byteOffset + offset, 8);
  const hi = view.getUint32(0);
  const lo = view.getUint32(4);
  if (hi > 0x1fffff) throw new ProtocolError(ERR_SEQ_RANGE);
  return hi * 0x100000000 + lo;
}

export function checkFrame(frame: Uint8Array): void {
  if (frame.length === 0) throw new ProtocolError(ERR_MALFORMED);
  if (frame.length > MAX_FRAME) throw new ProtocolError(ERR_TOO_LARGE);
}

export function decodeJSONPayload(frame: Uint8Array): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(strictUtf8.decode(frame.subarray(1)));
  } catch {
    throw new ProtocolError(ERR_MALFORMED);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new ProtocolError(ERR_MALFORMED);
  }
  return value as Record<string, unknown>;
}

/** A positioned frame ('S' or 'O'): the position and the bytes after it. */
export function decodePositioned(frame: Uint8Array): { pos: number; data: Uint8Array } {
  const pos = decodePos(frame, 1);
  return { pos, data: frame.subarray(9) };
}

export interface HelloResume {
  sid: string;
  seq: number;
}

export function encodeHello(
  ticket: string,
  cols: number,
  rows: number,
  resume: HelloResume | null,
  ua: string,
): Uint8Array {
  const hello: Record<string, unknown> = { v: 1, ticket, cols, rows };
  if (resume) hello.resume = { sid: resume.sid, seq: resume.seq };
  hello.client = { ua };
  return encodeFrame(FrameType.Hello, utf8.encode(JSON.stringify(hello)));
}

export function encodeResize(cols: number, rows: number): Uint8Array {
  const out = new Uint8Array(5);
  out[0] = FrameType.Resize;
  const view = new DataView(out.buffer);
  view.setUint16(1, cols & 0xffff);
  view.setUint16(3, rows & 0xffff);
  return out;
}

export function encodeAck(pos: number): Uint8Array {
  return encodeFrame(FrameType.Ack, encodePos(pos));
}

/** Close categories and the WebSocket close codes that carry them. */
export const CATEGORY_CODES: ReadonlyMap<string, number> = new Map([
  ["exited", 1000],
  ["ticket_invalid", 4001],
  ["ticket_expired_or_used", 4002],
  ["forbidden", 4003],
  ["relay_device_unreachable", 4004],
  ["device_not_synced", 4005],
  ["helper_not_running", 4006],
  ["no_user_mac", 4007],
  ["no_user_linux", 4007],
  ["no_user_windows", 4007],
  ["slots_full", 4008],
  ["taken_over", 4009],
  ["rate_limited", 4010],
  ["unsupported", 4011],
  ["ended_by_console", 4012],
  ["revoked", 4013],
  ["device_clock_skew", 4014],
  ["user_unavailable", 4015],
  ["internal", 4500],
]);

/** Close code back to one category; 4007 alone means "no_user_linux". */
export const CODE_CATEGORIES: ReadonlyMap<number, string> = (() => {
  const m = new Map<number, string>();
  for (const [cat, code] of CATEGORY_CODES) {
    if (code === 4007 && cat !== "no_user_linux") continue;
    if (!m.has(code)) m.set(code, cat);
  }
  return m;
})();

export function categoryFromClose(code: number, reason: string): string {
  if (CATEGORY_CODES.has(reason)) return reason;
  return CODE_CATEGORIES.get(code) ?? "internal";
}
