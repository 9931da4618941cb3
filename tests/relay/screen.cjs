// Renders one terminal session twice with the page's terminal emulator, headless: as the page
// showed it (the frames the browser got, taken as the page's session engine takes them) and as
// its recording replays. Prints {"page": [...], "replay": [...]}, the final screens' rows.
// Usage: node screen.cjs <xterm.js> <frames.jsonl> <recording.cast>
"use strict";
const fs = require("fs");
const [xtermPath, framesPath, castPath] = process.argv.slice(2);
const { Terminal } = require(xtermPath);

const write = (term, data) => new Promise((done) => term.write(data, done));

function rows(term) {
  const b = term.buffer.active;
  const out = [];
  for (let i = 0; i < term.rows; i++) out.push(b.getLine(b.viewportY + i).translateToString(true));
  return out;
}

function jsonLines(path) {
  return fs.readFileSync(path, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

async function page(cols, rowCount) {
  const term = new Terminal({ cols, rows: rowCount, allowProposedApi: true });
  let awaiting = true;
  let expected = 0;
  for (const ev of jsonLines(framesPath)) {
    if (ev.connection) {  // a new socket: nothing is drawn before its snapshot
      awaiting = true;
      continue;
    }
    const f = Buffer.from(ev.frame, "base64");
    const type = String.fromCharCode(f[0]);
    if (type !== "S" && type !== "O") continue;
    const pos = Number(f.readBigUInt64BE(1));
    const data = f.subarray(9);
    if (type === "S") {
      awaiting = false;
      expected = pos;
      await write(term, new Uint8Array(Buffer.concat([Buffer.from([0x1b, 0x63]), data])));
      continue;
    }
    if (awaiting) continue;
    if (pos > expected) {
      awaiting = true;
      continue;
    }
    const end = pos + data.length;
    if (end <= expected) continue;
    const fresh = pos < expected ? data.subarray(expected - pos) : data;
    expected = end;
    await write(term, new Uint8Array(fresh));
  }
  return rows(term);
}

async function replay(events) {
  const header = events[0];
  const term = new Terminal({ cols: header.width, rows: header.height, allowProposedApi: true });
  for (const [, type, data] of events.slice(1)) {
    if (type === "o") await write(term, data);
    if (type === "r") {
      const [c, r] = data.split("x").map(Number);
      term.resize(c, r);
    }
  }
  return rows(term);
}

(async () => {
  const events = jsonLines(castPath);
  const out = { page: await page(events[0].width, events[0].height), replay: await replay(events) };
  process.stdout.write(JSON.stringify(out) + "\n");
})();
