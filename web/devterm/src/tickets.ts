// Display data read from a ticket's claims. The signature is not checked here:
// the relay and the console do that; the page only shows names and keeps dates.

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

export function ticketClaims(ticket: string): Record<string, unknown> | null {
  const parts = ticket.split(".");
  if (parts.length !== 3) return null;
  let b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*$/.test(b64) || b64.length % 4 === 1) return null;
  while (b64.length % 4 !== 0) b64 += "=";
  try {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const value: unknown = JSON.parse(strictUtf8.decode(bytes));
    if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
    return value as Record<string, unknown>;
  } catch {
    return null;
  }
}

export interface TitleData {
  deviceName: string;
  relayName: string;
  vip: string;
  remark: string;
  user: string;
  slot: number | null;
}

export function titleDataOf(ticket: string): TitleData | null {
  const c = ticketClaims(ticket);
  if (!c || typeof c.dn !== "string" || typeof c.rn !== "string") return null;
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  const slot =
    typeof c.slot === "number" && Number.isInteger(c.slot) && c.slot >= 1 && c.slot <= 5 ? c.slot : null;
  return {
    deviceName: c.dn,
    relayName: c.rn,
    vip: str(c.vip),
    remark: str(c.remark),
    user: str(c.user),
    slot,
  };
}

export function deviceIdOf(ticket: string): string {
  const c = ticketClaims(ticket);
  return c && typeof c.dev === "string" ? c.dev : "";
}

/** Expiry of a ticket in milliseconds since the epoch, or null. */
export function expiryMsOf(ticket: string): number | null {
  const c = ticketClaims(ticket);
  if (!c || typeof c.exp !== "number" || !Number.isSafeInteger(c.exp) || c.exp <= 0) return null;
  return c.exp * 1000;
}

const IPV4_PART = "(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])";
const IPV4 = new RegExp(`^${IPV4_PART}\\.${IPV4_PART}\\.${IPV4_PART}\\.${IPV4_PART}$`);

export function shortVip(vip: string): string {
  const m = IPV4.exec(vip);
  return m ? `${m[3]}.${m[4]}` : vip;
}

export function buildTitle(d: TitleData, userOverride = ""): string {
  const slotPart = d.remark !== "" ? d.remark : d.slot !== null ? `#${d.slot}` : "";
  const user = userOverride !== "" ? userOverride : d.user;
  return [shortVip(d.vip), slotPart, user, d.deviceName].filter((p) => p !== "").join(" · ");
}

export function buildTooltip(d: TitleData): string {
  return `${d.deviceName} · ${d.relayName}`;
}
