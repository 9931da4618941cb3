// Per-device preset inputs: short texts kept in this browser's local storage.

export const PRESET_PREFIX = "devterm.presets.";
export const MAX_PRESETS = 8;
export const MAX_PRESET_LEN = 512;
export const MAX_STORED_LEN = MAX_PRESETS * (MAX_PRESET_LEN * 6 + 3) + 2; // 24602

export const MSG_BLANK = "预设不能为空";
export const MSG_TOO_LONG = "预设最长 512 个字符";
export const MSG_BAD_CHAR = "预设不能含换行、Tab、ESC 等控制字符或看不见的字符";
export const MSG_FULL = "每台设备最多 8 条预设";
export const MSG_REPEAT = "已有同样的预设";
export const MSG_GONE = "这条预设已在别的页面里改动或删除,请重新选择";

const DEVICE_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/;
const FORBIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Co}\p{Cn}\p{Cs}\p{Default_Ignorable_Code_Point}]/u;

/** Storage key of a device's presets, or null when the id is not usable as one. */
export function presetKey(deviceId: string): string | null {
  return DEVICE_ID.test(deviceId) ? PRESET_PREFIX + deviceId : null;
}

/** Why a text cannot be a preset, or null when it can. */
export function presetProblem(text: unknown): string | null {
  if (typeof text !== "string" || text.trim() === "") return MSG_BLANK;
  if (text.length > MAX_PRESET_LEN) return MSG_TOO_LONG;
  if (FORBIDDEN.test(text)) return MSG_BAD_CHAR;
  return null;
}

export function parsePresets(raw: string | null): string[] {
  if (raw === null || raw.length > MAX_STORED_LEN) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const v of value) {
    if (out.length >= MAX_PRESETS) break;
    if (presetProblem(v) === null && !out.includes(v as string)) out.push(v as string);
  }
  return out;
}

/** Result of a change: the new list, or the message that refuses it. */
export type PresetChange = { list: string[] } | { error: string };

export function addPreset(list: readonly string[], text: string): PresetChange {
  const problem = presetProblem(text);
  if (problem) return { error: problem };
  if (list.includes(text)) return { error: MSG_REPEAT };
  if (list.length >= MAX_PRESETS) return { error: MSG_FULL };
  return { list: [...list, text] };
}

export function replacePreset(list: readonly string[], old: string, text: string): PresetChange {
  const problem = presetProblem(text);
  if (problem) return { error: problem };
  const i = list.indexOf(old);
  if (i < 0) return { error: MSG_GONE };
  if (text !== old && list.includes(text)) return { error: MSG_REPEAT };
  const next = [...list];
  next[i] = text;
  return { list: next };
}

export function removePreset(list: readonly string[], text: string): string[] {
  return list.filter((t) => t !== text);
}
