// What the page does after a socket closes, and what it tells the user.

export type Policy = "stop" | "renew" | "backoff";

const STOP = [
  "exited",
  "ticket_invalid",
  "forbidden",
  "no_user_mac",
  "no_user_linux",
  "no_user_windows",
  "slots_full",
  "taken_over",
  "unsupported",
  "ended_by_console",
  "revoked",
  "device_clock_skew",
  "user_unavailable",
  "relay_unreachable",
];
const BACKOFF = [
  "relay_device_unreachable",
  "device_not_synced",
  "helper_not_running",
  "rate_limited",
  "internal",
  "network",
];

export const POLICIES: ReadonlyMap<string, Policy> = new Map<string, Policy>([
  ...STOP.map((c) => [c, "stop"] as [string, Policy]),
  ["ticket_expired_or_used", "renew"],
  ...BACKOFF.map((c) => [c, "backoff"] as [string, Policy]),
]);

/** Categories come from the close rule, so every one is in the table; anything else backs off like "internal". */
export function policyOf(category: string): Policy {
  return POLICIES.get(category) ?? "backoff";
}

export const BACKOFF_BASE_MS = 1000;
export const BACKOFF_MAX_MS = 30000;
export const BACKOFF_JITTER = 0.25;

/** Delay before attempt n (1-based); r is uniform in [0, 1). */
export function backoffDelay(attempt: number, r: number): number {
  const base = Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** Math.min(attempt - 1, 16));
  return Math.round(base * (1 + (2 * r - 1) * BACKOFF_JITTER));
}

export function relayPhrase(relayName: string): string {
  const name = relayName.trim();
  return name === "" ? "所选中转" : `中转 ${name} `;
}

export function stopText(category: string, relayName: string, exitCode?: number | null): string {
  switch (category) {
    case "exited":
      return exitCode === undefined || exitCode === null ? "会话已结束" : `会话已结束(退出码 ${exitCode})`;
    case "ticket_invalid":
      return "票据无效";
    case "ticket_expired_or_used":
      return "票据已过期，请回控制台重新打开";
    case "forbidden":
      return "无权打开 / 权限已撤销";
    case "relay_device_unreachable":
      return relayPhrase(relayName) + "到设备的网络不通，可回控制台换一台中转";
    case "device_not_synced":
      return "设备尚未与控制服务器同步，请稍后";
    case "helper_not_running":
      return "设备终端组件未运行，正在尝试启动";
    case "no_user_mac":
      return "这台 Mac 当前没有登录用户";
    case "no_user_linux":
      return "请为这台设备指定用户";
    case "no_user_windows":
      return "这台 Windows 当前没有登录用户";
    case "slots_full":
      return "会话数已达上限";
    case "taken_over":
      return "已在别的标签页打开";
    case "rate_limited":
      return "连接过于频繁，请稍后";
    case "unsupported":
      return "设备 agent 版本或平台不支持";
    case "ended_by_console":
      return "会话已在控制台结束";
    case "revoked":
      return "访问已被撤销";
    case "device_clock_skew":
      return "设备时钟偏差过大，请校准设备时间";
    case "user_unavailable":
      return "所选用户在这台设备上不可用，请回控制台换一个用户打开";
    case "relay_unreachable":
      return relayPhrase(relayName) + "长时间连不上，请回控制台换一台";
    case "network":
      return "网络断开，请检查网络后回控制台重新打开";
    case "login_expired":
      return "登录已过期，请回控制台重新登录";
    case "reopen":
    case "renew_missing":
      return "请回控制台重新打开";
    default:
      return "内部错误";
  }
}

export function statusText(category: string, relayName: string, attempt: number): string {
  const s = `重连中(第 ${attempt} 次)`;
  switch (category) {
    case "relay_unreachable":
      return relayPhrase(relayName) + "连不上，" + s;
    case "relay_device_unreachable":
      return relayPhrase(relayName) + "到设备的网络不通，" + s + "；可回控制台换一台中转";
    case "device_not_synced":
      return "设备尚未与控制服务器同步，" + s;
    case "helper_not_running":
      return "设备终端组件未运行，正在尝试启动，" + s;
    case "rate_limited":
      return "连接过于频繁，" + s;
    default:
      return s;
  }
}

/** Platform tag sent in the hello; the first match wins. */
export function platformTag(userAgent: string, platform: string, maxTouchPoints: number): string {
  if (userAgent.includes("iPhone") || userAgent.includes("iPod")) return "iphone";
  if (userAgent.includes("iPad") || (platform === "MacIntel" && maxTouchPoints > 1)) return "ipad";
  if (userAgent.includes("Android")) return "android";
  if (userAgent.includes("Mac OS X") || userAgent.includes("Macintosh")) return "mac";
  if (userAgent.includes("Windows")) return "windows";
  if (userAgent.includes("Linux")) return "linux";
  return "other";
}
