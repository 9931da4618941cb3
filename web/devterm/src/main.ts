// Page start-up: read the tickets from the fragment, build the terminal and
// the input surfaces, and start the session engine.

import "@xterm/xterm/css/xterm.css";
import "./page/style.css";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebglAddon } from "@xterm/addon-webgl";
import { byId, checkPage } from "./dom.js";
import { SessionEngine, SocketLike } from "./engine.js";
import { platformTag } from "./policy.js";
import { platformTraits } from "./keys.js";
import { loadSettings, fontStackOf } from "./settings.js";
import { SessionRenewStore, localGet } from "./storage.js";
import { Surfaces } from "./surfaces.js";
import { SettingsPanel } from "./settingsui.js";
import { SearchBar, installClipboard, installLinks, openLink } from "./addons.js";
import { FileTransfer } from "./transfer.js";

function main(): void {
  checkPage();

  const params = new URLSearchParams(location.hash.replace(/^#/, ""));
  const openTicket = params.get("t");
  const renewTicket = params.get("r");
  history.replaceState(null, "", "/dt/");
  const renew = new SessionRenewStore();
  if (renewTicket) renew.set(renewTicket);

  const settings = loadSettings(localGet);
  const term = new Terminal({
    scrollback: 10000,
    cursorBlink: true,
    fontSize: settings.fontSize,
    fontFamily: fontStackOf(settings.fontFamily),
    macOptionIsMeta: false,
    allowProposedApi: true,
    linkHandler: { activate: (_ev, uri) => openLink(uri) },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
  const container = byId("dt-term");
  term.open(container);
  try {
    const gl = new WebglAddon();
    gl.onContextLoss(() => gl.dispose());
    term.loadAddon(gl);
  } catch {
    // the default renderer stays
  }

  installLinks(term);
  installClipboard(term, () => settings.osc52);
  const search = new SearchBar(term, () => term.focus());

  const traits = platformTraits(navigator.platform, navigator.userAgent, navigator.maxTouchPoints);
  const titleEl = byId("dt-title");
  const statusEl = byId("dt-status");
  const noticeEl = byId("dt-notice");
  const stopEl = byId("dt-stop");
  const reopenEl = byId<HTMLButtonElement>("dt-reopen");
  const consoleEl = byId<HTMLAnchorElement>("dt-console");
  const retryEl = byId<HTMLButtonElement>("dt-retry");
  const takeBackEl = byId<HTMLButtonElement>("dt-takeback");
  let settingsPanel: SettingsPanel | null = null;

  const wsScheme = location.protocol === "https:" ? "wss://" : "ws://";
  const engine = new SessionEngine({
    clock: {
      now: () => Date.now(),
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
    },
    random: Math.random,
    openSocket: (url, protocol) => new WebSocket(url, protocol) as unknown as SocketLike,
    fetch: (url, init) => window.fetch(url, init as RequestInit),
    wsUrl: `${wsScheme}${location.host}/dt/ws`,
    pingUrl: "/dt/ping",
    online: () => navigator.onLine !== false,
    term: {
      get cols() {
        return term.cols;
      },
      get rows() {
        return term.rows;
      },
      write: (data, drawn, snapshot) => (snapshot ? term.write(data, drawn) : transfer.write(data, drawn)),
    },
    ui: {
      setTitle(title, tooltip) {
        document.title = title;
        titleEl.textContent = title;
        titleEl.title = tooltip;
      },
      setStatus(text, waiting) {
        statusEl.textContent = text;
        statusEl.hidden = text === "";
        retryEl.hidden = !waiting;
      },
      notice(text) {
        noticeEl.textContent = text;
        noticeEl.hidden = false;
      },
      showStop(text, action, link) {
        byId("dt-stop-text").textContent = text;
        reopenEl.hidden = action !== "reopen";
        takeBackEl.hidden = action !== "takeBack";
        consoleEl.hidden = link === null;
        if (link) {
          consoleEl.href = link.href;
          consoleEl.textContent = link.text;
        }
        stopEl.hidden = false;
        document.body.classList.add("dt-stopped");
      },
      hideStop() {
        stopEl.hidden = true;
        document.body.classList.remove("dt-stopped");
      },
      focus: () => term.focus(),
      deviceChanged: (id) => settingsPanel?.setDevice(id),
    },
    renew,
    ua: platformTag(navigator.userAgent, navigator.platform, navigator.maxTouchPoints),
  });

  const transfer = new FileTransfer({
    toTerminal: (data, done) => term.write(data, done),
    send: (data) => engine.input(data),
    backlog: () => engine.backlog(),
    quietInput: (on) => (engine.quietInput = on),
    focusTerminal: () => term.focus(),
  });
  container.addEventListener("dragover", (ev) => {
    if (ev.dataTransfer?.types.includes("Files")) ev.preventDefault();
  });
  container.addEventListener("drop", (ev) => {
    const files = Array.from(ev.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    ev.preventDefault();
    transfer.dropFiles(files);
  });

  const surfaces = new Surfaces({
    term,
    fit,
    session: engine,
    traits,
    optionAsMeta: () => settings.optionAsMeta,
    copyOnSelect: () => settings.copyOnSelect,
    openSearch: () => search.open(),
    colors: () => settingsPanel!.colors(),
  });
  settingsPanel = new SettingsPanel(settings, {
    term,
    refit: () => {
      try {
        fit.fit();
      } catch {
        // not measurable yet
      }
    },
    setAutofill: (off) => surfaces.setAutofill(off),
    session: engine,
    focusTerminal: () => term.focus(),
  });
  settingsPanel.install();
  surfaces.install();

  term.onData((data) => surfaces.onTerminalData(data));
  term.onBinary((data) => {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i) & 0xff;
    engine.input(bytes);
  });
  term.onResize(() => engine.resize());
  new ResizeObserver(() => {
    try {
      fit.fit();
    } catch {
      // not measurable yet
    }
  }).observe(container);
  reopenEl.addEventListener("click", () => engine.reopen());
  takeBackEl.addEventListener("click", () => engine.reopen());
  // The network or the page is back: no reason to wait out the back-off.
  retryEl.addEventListener("click", () => {
    engine.retryNow();
    term.focus();
  });
  window.addEventListener("online", () => engine.retryNow());
  window.addEventListener("offline", () => engine.offline());
  window.addEventListener("pageshow", () => engine.retryNow());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") engine.retryNow();
  });

  engine.start(openTicket);
  term.focus();
}

main();
