// WebSocket round trips in ttyd's message format: sends '0' + payload, waits for the echo.
//   node ws_rtt.cjs URL COOKIE COUNT  -> prints "avg_us p50_us p99_us"
const WebSocket = require('ws');
const [url, cookie, countText] = process.argv.slice(2);
const count = Number(countText || 2000);
const ws = new WebSocket(url, ['tty'], { headers: cookie ? { Cookie: cookie } : {} });
const times = [];
let sent = 0n;
let pending = Buffer.alloc(0);
const payload = Buffer.from('0' + 'x'.repeat(63));
function next() {
  if (times.length === count) {
    times.sort((a, b) => a - b);
    const avg = times.reduce((a, b) => a + b, 0) / times.length;
    console.log(`${avg.toFixed(1)} ${times[Math.floor(count * 0.5)].toFixed(1)} ${times[Math.floor(count * 0.99)].toFixed(1)}`);
    ws.close();
    return;
  }
  sent = process.hrtime.bigint();
  ws.send(payload);
}
ws.on('open', () => {
  ws.send(Buffer.from(JSON.stringify({ AuthToken: '', columns: 80, rows: 24 })));
  setTimeout(next, 300);  // let the terminal start
});
ws.on('message', (data) => {
  if (sent === 0n) return;
  pending = Buffer.concat([pending, Buffer.from(data).subarray(1)]);
  if (pending.length >= payload.length - 1) {
    pending = pending.subarray(payload.length - 1);
    times.push(Number(process.hrtime.bigint() - sent) / 1000);
    next();
  }
});
ws.on('error', (e) => { console.error('ws error:', e.message); process.exit(1); });
