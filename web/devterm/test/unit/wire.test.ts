import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { ProtocolError, categoryFromClose, decodePos, encodePos } from "../../src/protocol.js";
import { POLICIES, backoffDelay, platformTag, statusText, stopText } from "../../src/policy.js";
import { buildTitle, deviceIdOf, expiryMsOf, titleDataOf } from "../../src/tickets.js";
import { b64url, ticket } from "./fakes.js";

describe("positions", () => {
  it("round-trips big-endian positions up to 2^53-1 and refuses the rest", () => {
    for (const p of [0, 1, 0xffffffff, 0x100000000, Number.MAX_SAFE_INTEGER]) {
      assert.equal(decodePos(encodePos(p)), p);
    }
    assert.deepEqual([...encodePos(0x0102030405)], [0, 0, 0, 1, 2, 3, 4, 5]);
    for (const bad of [-1, 1.5, Number.MAX_SAFE_INTEGER + 1]) {
      assert.throws(() => encodePos(bad), new ProtocolError("devtermproto: bad seq"));
    }
    assert.throws(() => decodePos(new Uint8Array([0, 0x20, 0, 0, 0, 0, 0, 0])), /seq out of range/);
    assert.throws(() => decodePos(new Uint8Array(7)), /malformed frame/);
  });
});

describe("close categories", () => {
  it("takes a known reason first, then the code, else internal", () => {
    const cases: [number, string, string][] = [
      [4007, "no_user_mac", "no_user_mac"],
      [4007, "", "no_user_linux"],
      [1000, "", "exited"],
      [4002, "", "ticket_expired_or_used"],
      [4004, "taken_over", "taken_over"],
      [1006, "", "internal"],
      [4999, "nonsense", "internal"],
    ];
    for (const [code, reason, want] of cases) assert.equal(categoryFromClose(code, reason), want, `${code} ${reason}`);
  });

  it("gives every category of the protocol and the page a policy", () => {
    const stop = [...POLICIES].filter(([, p]) => p === "stop").map(([c]) => c);
    const backoff = [...POLICIES].filter(([, p]) => p === "backoff").map(([c]) => c);
    assert.equal(stop.length, 14);
    assert.deepEqual(backoff, ["relay_device_unreachable", "device_not_synced", "helper_not_running", "rate_limited", "internal", "network"]);
    assert.equal(POLICIES.get("ticket_expired_or_used"), "renew");
    assert.ok(stop.includes("relay_unreachable") && stop.includes("user_unavailable"));
  });
});

describe("back-off delay", () => {
  it("stays within ±25 % of 1 s, 2 s, 4 s … capped at 30 s", () => {
    const bases = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
    bases.forEach((base, i) => {
      assert.equal(backoffDelay(i + 1, 0), Math.round(base * 0.75));
      assert.equal(backoffDelay(i + 1, 0.5), base);
      assert.ok(backoffDelay(i + 1, 0.9999999) <= Math.round(base * 1.25));
    });
    assert.equal(backoffDelay(1000, 0.5), 30000); // the exponent stops at 16
  });
});

describe("texts", () => {
  it("names the relay or falls back to the chosen relay", () => {
    assert.equal(stopText("relay_unreachable", "  hk-1 "), "中转 hk-1 长时间连不上，请回控制台换一台");
    assert.equal(stopText("relay_device_unreachable", ""), "所选中转到设备的网络不通，可回控制台换一台中转");
    assert.equal(statusText("rate_limited", "", 3), "连接过于频繁，重连中(第 3 次)");
    assert.equal(statusText("internal", "x", 2), "重连中(第 2 次)");
    assert.equal(stopText("exited", ""), "会话已结束");
    assert.equal(stopText("exited", "", 0), "会话已结束(退出码 0)");
    assert.equal(stopText("renew_missing", ""), "请回控制台重新打开");
    assert.equal(stopText("something_new", ""), "内部错误");
  });

  it("tags platforms in order, an iPad posing as a Mac included", () => {
    const cases: [string, string, number, string][] = [
      ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone", 5, "iphone"],
      ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 5, "ipad"],
      ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 0, "mac"],
      ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Linux armv8l", 5, "android"],
      ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Win32", 0, "windows"],
      ["Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", 0, "linux"],
      ["Mozilla/5.0 (X11; FreeBSD amd64)", "FreeBSD", 0, "other"],
    ];
    for (const [ua, platform, touch, want] of cases) assert.equal(platformTag(ua, platform, touch), want);
  });
});

describe("ticket display data", () => {
  it("builds the title from the claims, shortening a dotted IPv4 address", () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ dn: "box", rn: "r", vip: "100.64.3.17", slot: 3, user: "alice" }, "3.17 · #3 · alice · box"],
      [{ dn: "box", rn: "r", vip: "100.64.03.17", remark: "build", slot: 3 }, "100.64.03.17 · build · box"],
      [{ dn: "box", rn: "r", vip: "fd7a::1", slot: 6 }, "fd7a::1 · box"],
      [{ dn: "box", rn: "r", vip: "256.1.1.1", slot: 1.5 }, "256.1.1.1 · box"],
      [{ dn: "box", rn: "r" }, "box"],
    ];
    for (const [claims, want] of cases) assert.equal(buildTitle(titleDataOf(ticket(claims))!), want);
    assert.equal(buildTitle(titleDataOf(ticket({ dn: "box", rn: "r", user: "a" }))!, "b"), "b · box");
  });

  it("refuses tickets it cannot read", () => {
    const bad = [
      "a.b",
      "a.b.c.d",
      `x.${b64url('{"dn":"box"}')}.y`, // no relay name
      `x.${b64url('{"dn":1,"rn":"r"}')}.y`,
      `x.${Buffer.from([0x7b, 0xff, 0x7d]).toString("base64url")}.y`, // not UTF-8
      `x.${b64url("[1]")}.y`,
      "x.!!!.y",
    ];
    for (const t of bad) assert.equal(titleDataOf(t), null, t);
  });

  it("reads the device id and a positive whole expiry", () => {
    assert.equal(deviceIdOf(ticket({ dev: "dev-9" })), "dev-9");
    assert.equal(deviceIdOf(ticket({ dev: 9 })), "");
    assert.equal(expiryMsOf(ticket({ exp: 1700000000 })), 1700000000000);
    for (const exp of [0, -5, 1.5, "1700000000", 2 ** 60]) assert.equal(expiryMsOf(ticket({ exp })), null);
    // base64url without padding, with characters that differ from standard base64
    const claims = { dn: "设备?>>", rn: "r" };
    assert.equal(titleDataOf(ticket(claims))?.deviceName, "设备?>>");
  });
});
