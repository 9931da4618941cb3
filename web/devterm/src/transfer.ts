// File transfer over the terminal's own bytes with ZMODEM: `sz file` on the device downloads the
// file in the browser, `rz` uploads files picked (or dropped onto the terminal) here. Nothing
// changes on the wire: the device's output passes a detector before the terminal, and the
// transfer's answers go out as ordinary input.

import Zmodem from "zmodem-ts";
import { byId, toast } from "./dom.js";

/** Upload pacing: more than this many bytes waiting in the socket, and the next chunk waits. */
export const UPLOAD_BACKLOG_MAX = 1 << 20;
export const UPLOAD_CHUNK = 64 * 1024;
const DETECT_SLICE = 16 * 1024;
/**
 * After a cancelled download the sender's data already on its way still arrives: output is
 * dropped until the device has been quiet this long, instead of filling the terminal with binary
 * noise.
 */
export const DRAIN_MS = 1000;
/**
 * Sent before the library's abort (five CANs, five backspaces), so that the device sees lrzsz's
 * own cancel: ten CANs, then ten backspaces that erase them where no transfer was running. A
 * sending sz takes the first CAN as a sign to look for a header and counts only the ones after
 * it, so five alone can leave it waiting for its time-outs with the shell's input going to it.
 */
const CANCEL_LEAD = new Uint8Array(5).fill(0x18);
const CANCEL_TAIL = new Uint8Array(5).fill(0x08);

export interface TransferHost {
  /** Bytes for the terminal, in order with its other writes; `done` once they are drawn. */
  toTerminal(data: Uint8Array, done: () => void): void;
  /** Bytes for the device, as input. */
  send(data: Uint8Array): void;
  /** Bytes handed to the socket that it has not sent yet. */
  backlog(): number;
  focusTerminal(): void;
  /** While on, input going out expects no answer (the silent-socket check leaves it alone). */
  quietInput(on: boolean): void;
}

type Session = {
  type: string;
  on(ev: string, fn: (arg: any) => void): void; // eslint-disable-line @typescript-eslint/no-explicit-any
  start(): Promise<unknown>;
  abort(): void;
  send_offer(params: Record<string, unknown>): Promise<any>; // eslint-disable-line @typescript-eslint/no-explicit-any
  close(): Promise<unknown>;
};

export class FileTransfer {
  private readonly sentry: {
    consume(input: number[]): void;
    get_confirmed_session(): unknown;
    _after_session_end(): void;
  };
  private readonly panel = byId("dt-transfer");
  private readonly title = byId("dt-transfer-title");
  private readonly bar = byId<HTMLProgressElement>("dt-transfer-bar");
  private readonly pct = byId("dt-transfer-pct");
  private readonly pick = byId("dt-transfer-pick");
  private readonly input = byId<HTMLInputElement>("dt-transfer-file");
  private session: Session | null = null;
  private out: Uint8Array[] = [];
  private dropped: File[] = [];
  private cancelled = false;
  private drainUntil = 0;

  constructor(private readonly host: TransferHost) {
    this.sentry = new Zmodem.Sentry({
      to_terminal: (octets: number[]) => {
        if (octets.length > 0) this.out.push(Uint8Array.from(octets));
      },
      sender: (octets: number[]) => this.host.send(Uint8Array.from(octets)),
      on_detect: (detection: { confirm(): Session }) => this.begin(detection.confirm()),
      on_retract: () => {},
    });
    byId("dt-transfer-cancel").addEventListener("click", () => this.cancel());
    this.input.addEventListener("change", () => {
      const files = Array.from(this.input.files ?? []);
      this.input.value = "";
      if (files.length > 0) void this.upload(files);
    });
  }

  /** Output from the device: ZMODEM goes to the transfer, the rest to the terminal. */
  write(data: Uint8Array, drawn: () => void): void {
    if (this.drainUntil !== 0) {
      const now = Date.now();
      if (now < this.drainUntil) {
        this.drainUntil = now + DRAIN_MS;
        this.host.toTerminal(new Uint8Array(0), drawn);
        return;
      }
      this.drainUntil = 0;
    }
    this.endWithoutOverAndOut(data);
    // Plain output skips the detector: every ZMODEM header holds ZDLE (0x18), and one split
    // across two writes ends the first with its "*" padding.
    if (this.sentry.get_confirmed_session() === null && !data.includes(0x18) && data[data.length - 1] !== 0x2a) {
      this.host.toTerminal(data, drawn);
      return;
    }
    try {
      // In slices: the detector spreads its input into argument lists.
      for (let off = 0; off < data.length; off += DETECT_SLICE) {
        const part = data.subarray(off, off + DETECT_SLICE);
        this.sentry.consume(Array.from(part));
      }
    } catch (e) {
      // A broken transfer: give up on it, the terminal carries on.
      console.error(e);
      this.end("传输出错，已取消");
    }
    let n = 0;
    for (const c of this.out) n += c.length;
    const out = new Uint8Array(n);
    n = 0;
    for (const c of this.out) {
      out.set(c, n);
      n += c.length;
    }
    this.out = [];
    // Through the terminal even when empty, so the drawn callbacks keep their order.
    this.host.toTerminal(out, drawn);
  }

  /**
   * lrzsz's sz may leave without the "OO" that should follow the closing ZFIN; the library then
   * waits for it for ever and holds the shell's output. Output that is not "OO" ends the session.
   * (Reads the library's internals, pinned by its exact version in package.json.)
   */
  private endWithoutOverAndOut(data: Uint8Array): void {
    const s = this.sentry.get_confirmed_session() as { type: string; _got_ZFIN?: boolean; _input_buffer?: number[] } | null;
    if (!s || s.type !== "receive" || !s._got_ZFIN) return;
    const head = [...(s._input_buffer ?? []), ...data.subarray(0, 2)];
    if (head.length < 2 || (head[0] === 0x4f && head[1] === 0x4f)) return;
    this.sentry._after_session_end();
    this.end("");
  }

  /** Files dropped onto the terminal: sent to a waiting `rz`, else kept for the next one. */
  dropFiles(files: File[]): void {
    if (files.length === 0) return;
    if (this.session?.type === "send") {
      void this.upload(files);
    } else {
      this.dropped = files;
      toast(`在终端里运行 rz 上传 ${files.length} 个文件`);
    }
  }

  active(): boolean {
    return this.session !== null;
  }

  private begin(session: Session): void {
    this.session = session;
    this.cancelled = false;
    session.on("session_end", () => this.end(this.cancelled ? "已取消传输" : ""));
    if (session.type === "receive") {
      this.show("等待设备发送文件…", false);
      session.on("offer", (xfer) => this.download(xfer));
      void session.start();
    } else if (this.dropped.length > 0) {
      const files = this.dropped;
      this.dropped = [];
      void this.upload(files);
    } else {
      this.show("设备在等待文件：选择要上传的文件", true);
    }
  }

  private download(xfer: any): void { // eslint-disable-line @typescript-eslint/no-explicit-any
    const { name, size } = xfer.get_details() as { name: string; size?: number };
    const chunks: Uint8Array[] = [];
    let got = 0;
    this.show(`下载 ${name}`, false);
    xfer.on("input", (payload: number[] | Uint8Array) => {
      const bytes = Uint8Array.from(payload);
      chunks.push(bytes);
      got += bytes.length;
      this.progress(got, size ?? 0);
    });
    xfer.accept().then(
      () => {
        if (this.cancelled) return;
        const url = URL.createObjectURL(new Blob(chunks as BlobPart[]));
        const a = document.createElement("a");
        a.href = url;
        a.download = name.replace(/^.*\//, "") || "download";
        a.hidden = true;
        document.body.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        toast(`已下载 ${a.download}`);
      },
      () => {},
    );
  }

  private async upload(files: File[]): Promise<void> {
    const session = this.session;
    if (!session || session.type !== "send") return;
    this.pick.hidden = true;
    this.host.quietInput(true);
    let remaining = files.reduce((n, f) => n + f.size, 0);
    try {
      for (let i = 0; i < files.length; i++) {
        const f = files[i];
        const xfer = await session.send_offer({
          name: f.name,
          size: f.size,
          mtime: new Date(f.lastModified),
          files_remaining: files.length - i,
          bytes_remaining: remaining,
        });
        remaining -= f.size;
        if (!xfer) continue; // the device already has it or refused it
        this.show(`上传 ${f.name}`, false);
        for (let off = 0; off < f.size; off += UPLOAD_CHUNK) {
          if (this.cancelled || this.session !== session) return;
          // Keep the socket's queue short: the progress then tells what really went out, and
          // a cancel takes effect soon.
          while (this.host.backlog() > UPLOAD_BACKLOG_MAX) await new Promise((r) => setTimeout(r, 20));
          const chunk = new Uint8Array(await f.slice(off, off + UPLOAD_CHUNK).arrayBuffer());
          xfer.send(chunk);
          this.progress(off + chunk.length, f.size);
        }
        await xfer.end();
      }
      await session.close();
    } catch (e) {
      if (!this.cancelled) {
        console.error(e);
        this.end("上传失败");
      }
    }
  }

  cancel(): void {
    const s = this.session;
    if (!s) {
      this.hide();
      return;
    }
    this.cancelled = true;
    if (s.type === "receive") this.drainUntil = Date.now() + DRAIN_MS;
    this.host.send(CANCEL_LEAD);
    try {
      s.abort();
    } catch {
      // already over
    }
    this.host.send(CANCEL_TAIL);
    this.end("已取消传输");
  }

  private end(note: string): void {
    // An aborted or broken session would otherwise keep taking the output, and the library
    // throws on every byte after an abort.
    if (this.sentry.get_confirmed_session() !== null) this.sentry._after_session_end();
    this.session = null;
    this.host.quietInput(false);
    this.hide();
    if (note) toast(note);
  }

  private show(title: string, pick: boolean): void {
    this.title.textContent = title;
    this.pick.hidden = !pick;
    this.bar.hidden = pick;
    this.pct.hidden = pick;
    this.bar.value = 0;
    this.pct.textContent = "";
    this.panel.hidden = false;
  }

  private progress(done: number, total: number): void {
    if (total > 0) {
      this.bar.max = total;
      this.bar.value = Math.min(done, total);
      this.pct.textContent = `${Math.floor((Math.min(done, total) / total) * 100)}%`;
    } else {
      this.bar.removeAttribute("value");
      this.pct.textContent = `${Math.round(done / 1024)} KiB`;
    }
  }

  private hide(): void {
    this.panel.hidden = true;
    this.host.focusTerminal();
  }
}
