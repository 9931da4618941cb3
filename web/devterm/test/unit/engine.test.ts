import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { OPEN_CLAIMS, jsonFrame, makeEngine, posFrame, readPos, ticket } from "./fakes.js";

const OPEN = ticket(OPEN_CLAIMS);
const CONSOLE = "https://console.example";

/** Starts with an open ticket and brings the session to ready with an empty snapshot at pos. */
function started(pos = 0, sid = "s1") {
  const h = makeEngine();
  h.engine.start(OPEN);
  const ws = h.last();
  ws.open();
  ws.receive(jsonFrame("W", { sid, user: "" }));
  ws.receive(posFrame("S", pos, ""));
  return { ...h, ws };
}

describe("connect and hello", () => {
  it("sends one hello with ticket, size and platform, resume only once a session id is known", async () => {
    const h = started();
    assert.equal(h.ws.url, "wss://relay.example/dt/ws");
    assert.equal(h.ws.protocol, "kalto-devterm.v1");
    assert.equal(h.ws.binaryType, "arraybuffer");
    assert.deepEqual(h.ws.hello(), { v: 1, ticket: OPEN, cols: 120, rows: 40, client: { ua: "linux" } });
    assert.equal(h.ui.title, "3.17 · #2 · alice · build-box");
    assert.equal(h.ui.tooltip, "build-box · hk-1");
    assert.deepEqual(h.ui.devices, ["dev-1"]);

    h.ws.receive(posFrame("O", 0, "abcde"));
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.ws.closeFromServer(4004, "relay_device_unreachable");
    await h.clock.advance(1250);
    const ws2 = h.last();
    assert.notEqual(ws2, h.ws);
    ws2.open();
    assert.deepEqual(ws2.hello().resume, { sid: "s1", seq: 5 });
    assert.equal(Object.keys(ws2.hello()).join(","), "v,ticket,cols,rows,resume,client");
  });

  it("welcome: a new session id restarts positions, the user joins the title, a reset shows the notice", () => {
    const h = started(0, "s1");
    h.ws.receive(posFrame("O", 0, "12345"));
    assert.equal(h.engine.rendered, 5);
    h.ws.receive(jsonFrame("W", { sid: "s2", user: "bob", reset: "helper_restarted" }));
    assert.equal(h.engine.expected, 0);
    assert.equal(h.engine.rendered, 0);
    assert.equal(h.ui.title, "3.17 · #2 · bob · build-box");
    assert.equal(h.ui.notice, "设备终端组件已更新，会话已重置");
    h.ws.receive(jsonFrame("W", { sid: "s2" }));
    assert.equal(h.ui.title, "3.17 · #2 · bob · build-box");
  });
});

describe("output positions", () => {
  it("snapshot resets the terminal, then overlapping output writes only the new tail", () => {
    const h = started(100);
    const enc = (s: string) => new TextDecoder().decode(h.term.written[h.term.written.length - 1]).endsWith(s);
    assert.deepEqual([...h.term.written[0].subarray(0, 2)], [0x1b, 0x63]);
    assert.equal(h.engine.rendered, 100);
    h.ws.receive(posFrame("O", 100, "hello"));
    h.ws.receive(posFrame("O", 103, "loWORLD"));
    assert.ok(enc("WORLD"));
    assert.equal(h.term.written[h.term.written.length - 1].length, 5);
    const writes = h.term.written.length;
    h.ws.receive(posFrame("O", 100, "hello")); // a repeat
    assert.equal(h.term.written.length, writes);
    assert.equal(h.engine.expected, 110);
    assert.equal(h.engine.rendered, 110);
  });

  it("a gap asks once for a snapshot and ignores output until it arrives", () => {
    const h = started(0);
    h.ws.receive(posFrame("O", 0, "ab"));
    h.ws.receive(posFrame("O", 3, "zz")); // one byte missing is a gap too
    h.ws.receive(posFrame("O", 12, "yy"));
    h.ws.receive(posFrame("O", 2, "cd"));
    assert.equal(h.ws.frames("Q").length, 1);
    assert.equal(h.ws.frames("Q")[0].length, 0);
    assert.equal(h.engine.expected, 2);
    h.ws.receive(posFrame("S", 14, "SCREEN"));
    h.ws.receive(posFrame("O", 14, "ok"));
    assert.equal(h.engine.rendered, 16);
  });

  it("rendered follows the terminal's drawing, not the arrival of frames", () => {
    const h = started(0);
    h.term.autoDraw = false;
    h.ws.receive(posFrame("O", 0, "abc"));
    assert.equal(h.engine.expected, 3);
    assert.equal(h.engine.rendered, 0);
    h.term.draw();
    assert.equal(h.engine.rendered, 3);
  });

  it("refuses malformed frames by closing with 4500 internal", () => {
    const cases: [string, Uint8Array][] = [
      ["empty", new Uint8Array(0)],
      ["short position", new Uint8Array([0x4f, 0, 0, 0])],
      ["position above 2^53-1", posFrame("O", 0, "x").fill(0xff, 1, 9)],
      ["bad json", new Uint8Array([0x57, 0x7b])],
      ["bad utf-8 json", new Uint8Array([0x57, 0x22, 0xff, 0x22])],
      ["unexpected type", new Uint8Array([0x49, 0x41])],
      ["too large", new Uint8Array(4194305).fill(0x4f, 0, 1)],
    ];
    for (const [name, frame] of cases) {
      const h = started(0);
      h.ws.receive(frame);
      assert.deepEqual(h.ws.closedWith, [4500, "internal"], name);
    }
  });
});

describe("acknowledgements", () => {
  it("acks at once past 32768 unacknowledged bytes, else after 50 ms, and never twice for one position", async () => {
    const h = started(0);
    assert.deepEqual(h.ws.frames("A").map(readPos), [0]); // the snapshot is acked at once
    h.ws.receive(posFrame("O", 0, new Uint8Array(40000)));
    assert.deepEqual(h.ws.frames("A").map(readPos), [0, 40000]);
    h.ws.receive(posFrame("O", 40000, new Uint8Array(100)));
    await h.clock.advance(49);
    assert.equal(h.ws.frames("A").length, 2);
    await h.clock.advance(1);
    assert.deepEqual(h.ws.frames("A").map(readPos), [0, 40000, 40100]);
    await h.clock.advance(1000);
    assert.equal(h.ws.frames("A").length, 3);
  });

  it("a draw finishing after a reconnect acks nothing before the new socket's welcome", async () => {
    const h = started(0);
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.term.autoDraw = false;
    h.ws.receive(posFrame("O", 0, new Uint8Array(5000)));
    h.ws.closeFromServer(4004, "relay_device_unreachable");
    await h.clock.advance(1250);
    const ws2 = h.last();
    assert.notEqual(ws2, h.ws);
    ws2.open();
    h.term.draw(); // the old socket's output finishes drawing
    await h.clock.advance(100);
    assert.equal(ws2.frames("A").length, 0);
    ws2.receive(jsonFrame("W", { sid: "s2" })); // a new session: its positions start over
    ws2.receive(posFrame("S", 40, "x"));
    h.term.draw();
    assert.deepEqual(ws2.frames("A").map(readPos), [40]);
  });
});

describe("input and resize", () => {
  it("splits 100000 input bytes into 32768, 32768, 32768 and 1696 in order", () => {
    const h = started();
    const data = new Uint8Array(100000).map((_, i) => i % 251);
    h.engine.input(data);
    const frames = h.ws.frames("I");
    assert.deepEqual(frames.map((f) => f.length), [32768, 32768, 32768, 1696]);
    assert.deepEqual(Buffer.concat(frames), Buffer.from(data));
  });


  it("debounces resizes to one frame 250 ms after the last call", async () => {
    const h = started();
    h.engine.resize();
    await h.clock.advance(200);
    h.term.cols = 80;
    h.term.rows = 24;
    h.engine.resize();
    await h.clock.advance(249);
    assert.equal(h.ws.frames("R").length, 0);
    await h.clock.advance(1);
    assert.deepEqual(h.ws.frames("R").map((f) => [...f]), [[0, 80, 0, 24]]);
  });

  it("a size changed between the hello and the welcome goes out with the welcome", async () => {
    const h = makeEngine();
    h.engine.start(OPEN);
    const ws = h.last();
    ws.open();
    const hello = ws.hello() as { cols: number; rows: number };
    h.term.cols = hello.cols - 40; // the phone's keyboard opens while the relay dials
    h.term.rows = hello.rows - 20;
    h.engine.resize();
    await h.clock.advance(300);
    assert.equal(ws.frames("R").length, 0);
    ws.receive(jsonFrame("W", { sid: "s1" }));
    assert.deepEqual(ws.frames("R").map((f) => [...f]), [[0, hello.cols - 40, 0, hello.rows - 20]]);

    // Unchanged: nothing extra.
    const same = makeEngine();
    same.engine.start(OPEN);
    same.last().open();
    same.last().receive(jsonFrame("W", { sid: "s1" }));
    assert.equal(same.last().frames("R").length, 0);
  });
});

describe("close handling", () => {
  it("4002 renews once and reconnects at once; a second 4002 stops unless a welcome came between", async () => {
    const cases = [
      {
        welcomeBetween: false,
        sockets: 2,
        stop: { text: "票据已过期，请回控制台重新打开", action: null, link: { href: CONSOLE + "/ui/admin/devterm", text: "回控制台" } },
      },
      { welcomeBetween: true, sockets: 3, stop: null },
    ];
    for (const c of cases) {
      const name = `welcome between: ${c.welcomeBetween}`;
      const h = makeEngine();
      h.fetch.renew = { status: 200, body: { ticket: OPEN } };
      h.engine.start(OPEN);
      await h.clock.advance(0);
      h.last().open();
      h.last().closeFromServer(4002, "ticket_expired_or_used");
      await h.clock.advance(0);
      assert.equal(h.sockets.length, 2, name);
      const renewCall = h.fetch.calls.find((call) => call.url.endsWith("/renew"))!;
      assert.equal(renewCall.url, CONSOLE + "/ui/admin/devterm/renew");
      assert.equal(renewCall.init.method, "POST");
      assert.equal(renewCall.init.credentials, "include");
      assert.deepEqual(renewCall.init.headers, { "Content-Type": "application/json", "X-Devterm-Renew": "1" });
      assert.ok(JSON.parse(renewCall.init.body as string).renew);
      h.last().open();
      if (c.welcomeBetween) h.last().receive(jsonFrame("W", { sid: "x" }));
      h.last().closeFromServer(4002, "");
      await h.clock.advance(0);
      assert.equal(h.sockets.length, c.sockets, name);
      assert.deepEqual(h.ui.stop, c.stop, name);
    }
  });

  it("4004 shows the relay's status line and retries after 750 to 1250 ms", async () => {
    for (const [r, delay] of [
      [0, 750],
      [0.999999, 1250],
    ] as const) {
      const h = started();
      h.setRandom(r);
      h.fetch.renew = { status: 200, body: { ticket: OPEN } };
      h.ws.closeFromServer(4004, "relay_device_unreachable");
      assert.equal(h.ui.status, "中转 hk-1 到设备的网络不通，重连中(第 1 次)；可回控制台换一台中转");
      await h.clock.advance(delay - 1);
      assert.equal(h.sockets.length, 1);
      await h.clock.advance(1);
      assert.equal(h.sockets.length, 2);
      h.last().open();
      h.last().receive(jsonFrame("W", { sid: "s1" }));
      assert.equal(h.ui.status, "");
    }
  });

  it("stop categories stop at once; 4007 alone names the linux user case", async () => {
    const cases: [number, string, string, string][] = [
      [4011, "unsupported", "设备 agent 版本或平台不支持", "回控制台"],
      [4008, "", "会话数已达上限", "回控制台"],
      [4007, "", "请为这台设备指定用户", "去控制台指定用户"],
      [4007, "no_user_mac", "这台 Mac 当前没有登录用户", "回控制台"],
      [4009, "taken_over", "已在别的标签页打开", "回控制台"],
      [4003, "forbidden", "无权打开 / 权限已撤销", "回控制台"],
    ];
    for (const [code, reason, text, link] of cases) {
      const h = started();
      await h.clock.advance(0); // the start-up ping teaches the console origin
      h.ws.closeFromServer(code, reason);
      assert.equal(h.ui.stop?.text, text);
      assert.equal(h.ui.stop?.action, code === 4009 ? "takeBack" : null);
      assert.equal(h.ui.stop?.link?.text, link);
      await h.clock.advance(60000);
      assert.equal(h.sockets.length, 1, `no retry after ${code}`);
    }
  });

  it("an exit, or another tab taking the session, stops with a button that opens it again with a fresh ticket", async () => {
    const cases = [
      {
        name: "exit",
        end: async (h: ReturnType<typeof started>) => {
          h.ws.receive(jsonFrame("X", { code: 130 }));
          h.ws.closeFromServer(1000, "");
        },
        stop: { text: "会话已结束(退出码 130)", action: "reopen", link: null },
      },
      {
        name: "taken over",
        end: async (h: ReturnType<typeof started>) => {
          await h.clock.advance(0); // the start-up ping teaches the console origin
          h.ws.closeFromServer(4009, "taken_over");
        },
        stop: { text: "已在别的标签页打开", action: "takeBack", link: { href: CONSOLE + "/ui/admin/devterm", text: "回控制台" } },
      },
    ];
    for (const c of cases) {
      const h = started(0, "s1");
      h.ws.receive(posFrame("O", 0, "hello"));
      await c.end(h);
      assert.deepEqual(h.ui.stop, c.stop, c.name);
      const FRESH = ticket({ ...OPEN_CLAIMS, jti: "fresh" });
      h.fetch.renew = { status: 200, body: { ticket: FRESH } };
      h.engine.reopen();
      await h.clock.advance(0);
      assert.equal(h.ui.stop, null, c.name);
      assert.equal(h.sockets.length, 2, c.name);
      const ws2 = h.last();
      ws2.open();
      assert.equal(ws2.hello().ticket, FRESH, c.name);
      // The reconnection names the session and what was drawn; after an exit the device answers
      // with a new session.
      assert.deepEqual(ws2.hello().resume, { sid: "s1", seq: 5 }, c.name);
    }
  });

  it("closes of a replaced socket are ignored", async () => {
    const h = started();
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.ws.closeFromServer(4500, "internal");
    await h.clock.advance(1250);
    const second = h.last();
    h.ws.closeFromServer(4011, "unsupported");
    assert.equal(h.ui.stop, null);
    assert.notEqual(second, h.ws);
  });
});

describe("back-off", () => {
  it("doubles from 1 s with ±25 % jitter up to 30 s, and a stable session resets the count", async () => {
    const h = started();
    await h.clock.advance(0);
    h.fetch.ping = "fail";
    h.fetch.renew = "fail";
    h.setRandom(0.5);
    const delays: number[] = [];
    h.ws.closeFromServer(4500, "internal");
    for (let i = 0; i < 8; i++) {
      delays.push(h.clock.pending().at(-1)!);
      await h.clock.advance(delays[i]);
    }
    assert.deepEqual(delays, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    assert.equal(h.ui.status, "重连中(第 9 次)");

    h.fetch.ping = { status: 200, body: { relay: "r1", console: CONSOLE } };
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    await h.clock.advance(30000);
    h.last().open();
    h.last().receive(jsonFrame("W", { sid: "s1" }));
    await h.clock.advance(30000);
    assert.equal(h.engine.attempts, 0);
  });

  it("stops with the console text once the reconnection budget is spent", async () => {
    const h = makeEngine({ renew: ticket({ exp: Math.floor(1_700_000_000_000 / 1000) + 5 }) });
    h.engine.start(OPEN);
    h.last().open();
    await h.clock.advance(6000);
    h.last().closeFromServer(4500, "internal");
    assert.equal(h.ui.stop?.text, "请回控制台重新打开");
  });
});

describe("probe and renewal outcomes", () => {
  const outcome = async (renew: Parameters<typeof makeEngine>[0], setup: (h: ReturnType<typeof makeEngine>) => void) => {
    const h = makeEngine(renew);
    setup(h);
    h.engine.start(null);
    await h.clock.advance(0);
    return h;
  };

  it("maps console refusals to stop texts", async () => {
    const cases: [number, string][] = [
      [401, "登录已过期，请回控制台重新登录"],
      [403, "无权打开 / 权限已撤销"],
      [409, "请回控制台重新打开"],
      [400, "请回控制台重新打开"],
    ];
    for (const [status, text] of cases) {
      const h = await outcome({}, (h) => (h.fetch.renew = { status }));
      assert.equal(h.ui.stop?.text, text, String(status));
    }
  });

  it("without an open ticket renews first, pinging before when the console is unknown", async () => {
    const h = await outcome({}, (h) => (h.fetch.renew = { status: 200, body: { ticket: OPEN } }));
    assert.deepEqual(
      h.fetch.calls.map((c) => c.url),
      ["/dt/ping", CONSOLE + "/ui/admin/devterm/renew"],
    );
    assert.equal(h.sockets.length, 1);
    assert.deepEqual(h.last().url, "wss://relay.example/dt/ws");
  });

  it("without any ticket stops at once", async () => {
    const h = await outcome({ renew: null }, () => {});
    assert.equal(h.ui.stop?.text, "请回控制台重新打开");
    assert.equal(h.fetch.calls.length, 0);
  });

  it("retries as a network failure when the console gives no ticket, or the browser is offline", async () => {
    for (const [opts, renew] of [
      [{}, { status: 200, body: {} }],
      [{}, { status: 200, body: { ticket: "" } }],
      [{}, { status: 500 }],
      [{ online: false }, { status: 200, body: { ticket: OPEN } }],
    ] as const) {
      const h = await outcome(opts, (h) => (h.fetch.renew = renew));
      assert.equal(h.sockets.length, 0);
      assert.equal(h.ui.status, "重连中(第 1 次)");
      assert.equal(h.ui.stop, null);
    }
  });

  it("a silent relay with an answering console is a relay failure, given up after 10 minutes", async () => {
    const h = makeEngine();
    h.engine.consoleOrigin = CONSOLE;
    h.fetch.ping = { status: 502 };
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.engine.start(null);
    await h.clock.advance(0);
    assert.equal(h.ui.status, "所选中转连不上，重连中(第 1 次)");
    await h.clock.advance(599000);
    assert.equal(h.ui.stop === null, true);
    await h.clock.advance(60000);
    assert.equal(h.ui.stop?.text, "所选中转长时间连不上，请回控制台换一台");
    assert.equal(h.sockets.length, 0);
  });

  it("forgets the relay failure streak after two quiet minutes", async () => {
    const h = makeEngine();
    h.engine.consoleOrigin = CONSOLE;
    h.fetch.ping = { status: 502 };
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    await h.engine.probeAndConnect();
    const since = h.engine.relayDownSince;
    assert.equal(since, h.clock.t);
    // the network fails for a while: the streak is neither extended nor ended
    h.fetch.renew = "fail";
    await h.clock.advance(200000);
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    const before = h.clock.t;
    await h.engine.probeAndConnect();
    assert.equal(h.engine.relayDownSince, before);
  });

  it("a ping success forgets the streak and learns only a well-formed console origin", async () => {
    for (const [console_, learnt] of [
      ["https://console.example", "https://console.example"],
      ["https://console.example/", ""],
      ["ftp://console.example", ""],
      [42, ""],
    ] as const) {
      const h = makeEngine();
      h.fetch.ping = { status: 200, body: { relay: "r1", console: console_ } };
      h.engine.relayDownSince = 1;
      assert.equal(await h.engine.ping(), true);
      assert.equal(h.engine.consoleOrigin, learnt);
      assert.equal(h.engine.relayDownSince, null);
    }
    const h = makeEngine();
    h.fetch.ping = { status: 200, body: { relay: "" } };
    assert.equal(await h.engine.ping(), false);
  });

  it("a ping or renewal whose body stalls is given up like one that never answered", async () => {
    const h = makeEngine();
    h.fetch.fn = async () => ({ status: 200, json: () => new Promise(() => {}) });
    const ping = h.engine.ping();
    await h.clock.advance(3000);
    assert.equal(await ping, false);
    // So the probe ends and the retries go on.
    const r = started();
    r.fetch.renew = { status: 200, body: { ticket: OPEN } };
    const orig = r.fetch.fn;
    let stall = true;
    r.fetch.fn = async (url, init) => (stall ? { status: 200, json: () => new Promise(() => {}) } : orig(url, init));
    r.ws.closeFromServer(4500, "internal");
    await r.clock.advance(5000);
    stall = false;
    await r.clock.advance(60_000);
    assert.ok(r.sockets.length > 1, "reconnected after the stalled answers");
  });

  it("aborts a ping that takes longer than 3 s", async () => {
    const h = makeEngine();
    let aborted = false;
    h.fetch.fn = (_url, init) =>
      new Promise((_, reject) => {
        (init.signal as AbortSignal).addEventListener("abort", () => {
          aborted = true;
          reject(new Error("aborted"));
        });
      });
    const result = h.engine.ping();
    await h.clock.advance(2999);
    assert.equal(aborted, false);
    await h.clock.advance(1);
    assert.equal(await result, false);
    assert.equal(aborted, true);
  });
});

const bytes = (s: string) => new TextEncoder().encode(s);
const sentText = (ws: { frames(t: string): Uint8Array[] }) =>
  ws.frames("I").map((f) => new TextDecoder().decode(f)).join("");

describe("input held while not ready", () => {
  it("goes out once, in order, right after the welcome of the resumed session", async () => {
    const h = started(0, "s1");
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.engine.input(bytes("ls\r"));
    h.ws.receive(posFrame("O", 0, "ls\r\n"));
    h.ws.closeFromServer(4500, "internal");
    h.engine.input(bytes("echo "));
    h.engine.input(bytes("hi\r"));
    assert.equal(h.ui.status, "重连中(第 1 次)；待发送 8 字节");
    assert.equal(h.ws.frames("I").length, 1);

    await h.clock.advance(1000);
    const ws2 = h.last();
    ws2.open();
    h.engine.input(bytes("!")); // still not ready: after the others
    assert.equal(ws2.frames("I").length, 0);
    ws2.receive(jsonFrame("W", { sid: "s1" }));
    assert.deepEqual(
      ws2.sent.map((f) => String.fromCharCode(f[0])),
      ["H", "I", "I", "I"],
    );
    assert.equal(sentText(ws2), "echo hi\r!");
    assert.equal(h.ui.status, "");
    assert.equal(h.engine.pendingInput, 0);
    ws2.receive(posFrame("S", 5, ""));
    h.engine.input(bytes("x"));
    assert.equal(sentText(ws2), "echo hi\r!x");
  });

  it("input typed before the first welcome goes to the session that opens", () => {
    const h = makeEngine();
    h.engine.start(OPEN);
    h.engine.input(bytes("a"));
    assert.equal(h.ui.status, "待发送 1 字节，连上后发出");
    h.last().open();
    h.last().receive(jsonFrame("W", { sid: "s1" }));
    assert.equal(sentText(h.last()), "a");
  });

  it("is discarded with a note when the session is not resumed or the page stops", async () => {
    for (const welcome of [{ sid: "s2" }, { sid: "s1", reset: "helper_restarted" }]) {
      const h = started(0, "s1");
      h.fetch.renew = { status: 200, body: { ticket: OPEN } };
      h.ws.closeFromServer(4500, "internal");
      h.engine.input(bytes("rm -rf build\r"));
      await h.clock.advance(1000);
      h.last().open();
      h.last().receive(jsonFrame("W", welcome));
      assert.equal(h.last().frames("I").length, 0, JSON.stringify(welcome));
      assert.equal(h.ui.notice, "断线期间输入的 13 字节没有发出：会话没有接上");
      assert.equal(h.ui.status, "");
    }
    const h = started();
    h.ws.closeFromServer(4500, "internal");
    h.engine.input(bytes("q"));
    h.engine.stop("taken_over");
    assert.equal(h.ui.notice, "断线期间输入的 1 字节没有发出：会话没有接上");
    assert.equal(h.engine.pendingInput, 0);
    h.engine.input(bytes("z")); // stopped: nothing is kept
    assert.equal(h.engine.pendingInput, 0);
  });

  it("keeps at most 64 KiB, refusing whole inputs past that with a note", () => {
    const h = started();
    h.ws.closeFromServer(4500, "internal");
    h.engine.input(new Uint8Array(65535));
    h.engine.input(bytes("ab"));
    assert.equal(h.engine.pendingInput, 65535);
    assert.equal(h.ui.notice, "未连接时最多保留 64 KiB 输入，多出的没有保留");
    h.engine.input(bytes("c"));
    assert.equal(h.engine.pendingInput, 65536);
    assert.match(h.ui.status, /；待发送 65536 字节$/);
  });
});

describe("silent socket", () => {
  const PING_OK = { status: 200, body: { relay: "r1", console: CONSOLE } };

  it("input unanswered for 5 s pings; a live relay and a silent socket mean a resumed reconnect at once", async () => {
    const h = started(0, "s1");
    await h.clock.advance(0);
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    const pings = h.fetch.count("/dt/ping");
    h.engine.input(bytes("ls"));
    await h.clock.advance(4999);
    h.engine.input(bytes("x")); // the clock runs from the first unanswered input
    assert.equal(h.fetch.count("/dt/ping"), pings);
    await h.clock.advance(1);
    assert.ok(h.fetch.count("/dt/ping") > pings);
    assert.equal(h.sockets.length, 2, "replaced without waiting for a close");
    assert.equal(h.engine.attempts, 0);
    assert.equal(h.ui.status, "连接无响应，重连中");
    h.engine.input(bytes("\r")); // typed meanwhile: held
    h.ws.closeFromServer(1006, ""); // the old socket's late close changes nothing
    assert.equal(h.ui.stop, null);
    const ws2 = h.last();
    ws2.open();
    assert.deepEqual(ws2.hello().resume, { sid: "s1", seq: 0 });
    ws2.receive(jsonFrame("W", { sid: "s1" }));
    assert.equal(sentText(h.ws), "lsx");
    assert.equal(sentText(ws2), "\r");
    assert.equal(h.ui.status, "");
  });

  it("input marked quiet (an upload) is not checked for an answer", async () => {
    const h = started(0, "s1");
    await h.clock.advance(0);
    const pings = h.fetch.count("/dt/ping");
    h.engine.quietInput = true;
    h.engine.input(bytes("zmodem data"));
    await h.clock.advance(60000);
    assert.equal(h.fetch.count("/dt/ping"), pings);
    assert.equal(h.sockets.length, 1);
  });

  it("an answer keeps the socket: before the deadline nothing happens, during the probe held input goes on it", async () => {
    const h = started(0, "s1");
    await h.clock.advance(0);
    const pings = h.fetch.count("/dt/ping");
    h.engine.input(bytes("a"));
    await h.clock.advance(4000);
    h.ws.receive(posFrame("O", 0, "a"));
    await h.clock.advance(10000);
    assert.equal(h.fetch.count("/dt/ping"), pings);

    let answer: () => void = () => {};
    h.fetch.ping = () => "fail";
    const slow = h.fetch.fn;
    h.fetch.fn = (url, init) =>
      url.endsWith("/dt/ping") ? new Promise((res) => (answer = () => res({ status: 200, json: async () => PING_OK.body }))) : slow(url, init);
    h.engine.input(bytes("b"));
    await h.clock.advance(5000);
    assert.equal(h.engine.suspect, true);
    h.engine.input(bytes("c"));
    assert.equal(sentText(h.ws), "ab");
    h.ws.receive(posFrame("O", 1, "b")); // the socket speaks while the relay is asked
    assert.equal(sentText(h.ws), "abc");
    answer();
    await h.clock.advance(0);
    assert.equal(h.sockets.length, 1);
  });

  it("with the relay silent too the socket is kept and asked about again, at once when the network is back", async () => {
    const h = started(0, "s1");
    await h.clock.advance(0);
    h.fetch.ping = "fail";
    h.engine.input(bytes("a"));
    await h.clock.advance(5000);
    const pings = h.fetch.count("/dt/ping");
    assert.equal(h.sockets.length, 1);
    h.engine.input(bytes("b"));
    assert.equal(h.engine.pendingInput, 1);
    await h.clock.advance(5000);
    assert.equal(h.fetch.count("/dt/ping"), pings + 1);
    h.fetch.ping = PING_OK;
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.engine.retryNow(); // "online"
    await h.clock.advance(0);
    assert.equal(h.sockets.length, 2);
    h.last().open();
    h.last().receive(jsonFrame("W", { sid: "s1" }));
    assert.equal(sentText(h.last()), "b");
  });

  it("offline holds input at once; back online, a socket still silent is replaced and the input follows the resume", async () => {
    const h = started(0, "s1");
    await h.clock.advance(0);
    h.engine.offline();
    h.engine.input(bytes("echo 1\r"));
    assert.equal(h.ws.frames("I").length, 0);
    assert.equal(h.ui.status, "待发送 7 字节，连上后发出");
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.engine.retryNow(); // "online"
    await h.clock.advance(0);
    assert.equal(h.sockets.length, 2);
    h.last().open();
    h.last().receive(jsonFrame("W", { sid: "s1" }));
    assert.equal(sentText(h.last()), "echo 1\r");
    assert.equal(h.ws.frames("I").length, 0);
  });
});

describe("retry now", () => {
  it("cuts a back-off short without touching the attempt count; does nothing when connected", async () => {
    const h = started();
    await h.clock.advance(0);
    h.fetch.ping = "fail";
    h.fetch.renew = "fail";
    h.ws.closeFromServer(4500, "internal");
    await h.clock.advance(1000);
    await h.clock.advance(2000);
    assert.equal(h.engine.attempts, 3);
    assert.equal(h.ui.waiting, true);
    h.fetch.ping = { status: 200, body: { relay: "r1", console: CONSOLE } };
    h.fetch.renew = { status: 200, body: { ticket: OPEN } };
    h.engine.retryNow();
    assert.equal(h.ui.waiting, false);
    await h.clock.advance(0);
    assert.equal(h.sockets.length, 2);
    assert.equal(h.engine.attempts, 3);
    h.last().open();
    h.last().receive(jsonFrame("W", { sid: "s1" }));
    h.engine.retryNow();
    await h.clock.advance(0);
    assert.equal(h.sockets.length, 2);
  });
});
