// Drives the real desktop program for tests: a private X server (Xvfb) with a window manager
// (openbox), WebKitWebDriver on a loopback port, one WebDriver session per program launch, and
// xdotool for what WebDriver cannot see (the native window's title, size, minimising, focus, and
// the shell's own script dialogs).
//
//   const desk = await Desktop.start({ binary: 'build/app/velmora' });
//   const app = await desk.launch();          // a WebDriver session on the program's page
//   await app.exec('return document.title');
//   await app.click(await app.find('button'));
//   await desk.stop();
//
// Every service listens on loopback only and is stopped by stop(). The program runs with a
// private HOME (so its secure store and web data are fresh) unless `home` is given.

import { spawn, execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, mkdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout.trim());
    });
  });
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(check, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    }
    await sleep(interval);
  }
}

// A busy machine (two cores under load) may need a minute or more to start the program and its
// web process: the page gets a generous deadline to load, and a load slower than usual is
// reported with the time it took (also kept on the session as `loadMs`).
const PAGE_LOAD_DEADLINE_MS = 180_000;
const USUAL_PAGE_LOAD_MS = 15_000;

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The shell acts on a focus loss this long after it, on its main loop (kFocusSettleMs).
const FOCUS_SETTLE_MS = 150;

const CLIPBOARD_SCRIPT = `
import gi
gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gtk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')
`;

// One WebDriver session: the program's window and page.
export class AppSession {
  constructor(desktop, id, exitFile) {
    this.desktop = desktop;
    this.id = id;
    this.exitFile = exitFile;
  }

  async cmd(method, route, body) {
    return this.desktop.webdriver(method, `/session/${this.id}${route}`, body);
  }

  // Runs `script` in the page (a function body; `arguments` holds args) and returns its value.
  exec(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // Runs `script` with a callback as its last argument; returns what it passes to the callback.
  execAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // Subscribes the page to a shell event as the page's bridge does; returns a reader of the
  // messages received so far ({ event, id, payload } each).
  async listen(event) {
    const answer = await this.execAsync(
      `const done = arguments[arguments.length - 1];
       const all = (window.__driverEvents ??= {});
       const got = (all[arguments[0]] ??= []);
       const shell = window.__VELMORA_SHELL__;
       const handler = shell.registerCallback((m) => got.push(m));
       shell.invoke('event.listen', { event: arguments[0], target: { kind: 'Any' }, handler }).then(
         () => done({ ok: null }), (e) => done({ err: String(e) }));`,
      event,
    );
    if ('err' in answer) throw new Error(`listening to ${event}: ${answer.err}`);
    return () => this.exec('return window.__driverEvents[arguments[0]]', event);
  }

  // Calls a shell command through the page's bridge: { ok: value } or { err: text }.
  invoke(cmd, args = {}) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__VELMORA_SHELL__.invoke(arguments[0], arguments[1]).then(
         (v) => done({ ok: v === undefined ? null : v }),
         (e) => done({ err: typeof e === 'string' ? e : String(e) }));`,
      cmd,
      args,
    );
  }

  // Runs `fn` with the session inside the frames found by `frames` (CSS selectors, the outermost
  // first, each looked up inside the one before), then returns to the page's main frame.
  async inFrames(frames, fn) {
    try {
      for (const css of frames) await this.cmd('POST', '/frame', { id: { [ELEMENT]: await this.find(css) } });
      return await fn();
    } finally {
      await this.cmd('POST', '/frame', { id: null });
    }
  }

  async find(css) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return el[ELEMENT];
  }

  async findAll(css) {
    const els = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return els.map((e) => e[ELEMENT]);
  }

  click(el) {
    return this.cmd('POST', `/element/${el}/click`, {});
  }

  type(el, text) {
    return this.cmd('POST', `/element/${el}/value`, { text });
  }

  text(el) {
    return this.cmd('GET', `/element/${el}/text`);
  }

  url() {
    return this.cmd('GET', '/url');
  }

  // The native window (X11 id) of this program, found by its title.
  async windowId(title = 'Velmora · Quantum-Safe Endpoint') {
    if (this.wid) return this.wid;
    this.wid = await waitFor(
      async () => {
        const out = await this.desktop.x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).catch(() => '');
        return out.split('\n').filter(Boolean).pop();
      },
      { what: 'the program window' },
    );
    return this.wid;
  }

  async windowTitle() {
    return this.desktop.x('xdotool', ['getwindowname', await this.windowId()]);
  }

  // { width, height, x, y } of the window's client area.
  async windowGeometry(id) {
    const out = await this.desktop.x('xdotool', ['getwindowgeometry', '--shell', id ?? (await this.windowId())]);
    const get = (k) => Number(out.match(new RegExp(`^${k}=(\\d+)`, 'm'))[1]);
    return { width: get('WIDTH'), height: get('HEIGHT'), x: get('X'), y: get('Y') };
  }

  async resize(width, height) {
    await this.desktop.x('xdotool', ['windowsize', await this.windowId(), String(width), String(height)]);
  }

  async activate() {
    await this.desktop.x('xdotool', ['windowactivate', '--sync', await this.windowId()]);
  }

  // Resolves once the shell has settled every focus change of its window made so far, and so has
  // sent the page whatever lock they call for. A first call through the page reaches the shell
  // after those changes (its main loop takes window events before the page's messages); each
  // settling is due FOCUS_SETTLE_MS after its change whatever the machine's load; a second call
  // made once they are due is answered after them (a settling that is due runs before the page's
  // next message), and the page gets its answer after any lock they sent.
  async focusSettled() {
    const probe = () => this.invoke('secure_store_get', { key: 'focus-settled' });
    await probe();
    await sleep(FOCUS_SETTLE_MS);
    await probe();
  }

  // Gives the keyboard focus to another window (a small message window of its own).
  async focusAway() {
    await this.desktop.focusAway();
  }

  // The shell's own script dialog (alert or confirmation, titled "Velmora") while it shows, else ''.
  async dialogWindow() {
    const out = await this.desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Velmora$']).catch(() => '');
    return out.split('\n').filter(Boolean).pop() ?? '';
  }

  // Waits for the shell's script dialog and answers it with keys, as a user does ("Return" for
  // the default button). The page is blocked while the dialog shows: ask it nothing meanwhile.
  async answerDialog(keys = 'Return') {
    const id = await waitFor(() => this.dialogWindow(), { what: 'the dialog' });
    await this.desktop.x('xdotool', ['windowactivate', '--sync', id]);
    await this.desktop.x('xdotool', ['key', '--clearmodifiers', keys]);
  }

  async minimize() {
    await this.desktop.x('xdotool', ['windowminimize', '--sync', await this.windowId()]);
  }

  // Closes the window the way a user does (the window manager's close), then waits for the
  // program to end; returns its exit status.
  async close() {
    try {
      const id = await this.windowId();
      await this.desktop.x('xdotool', ['windowactivate', '--sync', id]);
      await this.desktop.x('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
      const status = await waitFor(() => readFile(this.exitFile, 'utf8').then((s) => s.trim()).catch(() => ''), {
        what: 'the program to exit',
      });
      return Number(status);
    } finally {
      await this.desktop.webdriver('DELETE', `/session/${this.id}`).catch(() => {});
    }
  }
}

export class Desktop {
  // binary: the program; env: extra environment of the program; home: its HOME.
  static async start({ binary, env = {}, home } = {}) {
    const d = new Desktop();
    d.binary = path.resolve(binary ?? 'build/app/velmora');
    d.work = await mkdtemp(path.join(tmpdir(), 'velmora-desktop-'));
    d.home = home ?? path.join(d.work, 'home');
    await mkdir(d.home, { recursive: true });
    d.runtime = path.join(d.work, 'run');
    await mkdir(d.runtime, { mode: 0o700 });
    d.procs = [];
    d.exitFile = path.join(d.work, 'exit-status');
    try {
      await d.startX();
      await d.startDriver(env);
    } catch (e) {
      await d.stop();
      throw e;
    }
    return d;
  }

  // The environment of everything started on this desktop: its display, home and runtime folder,
  // and nothing of the caller's session (its bus, sound server or folders), which tests that need
  // one give the program through `env`.
  baseEnv() {
    const env = { ...process.env, DISPLAY: this.display, HOME: this.home, XDG_RUNTIME_DIR: this.runtime };
    for (const k of [
      'WAYLAND_DISPLAY',
      'XAUTHORITY',
      'DBUS_SESSION_BUS_ADDRESS',
      'PULSE_SERVER',
      'PULSE_RUNTIME_PATH',
      'XDG_CONFIG_HOME',
      'XDG_DATA_HOME',
      'XDG_CACHE_HOME',
    ]) {
      delete env[k];
    }
    return env;
  }

  spawnService(cmd, args, opts = {}) {
    const p = spawn(cmd, args, { stdio: opts.stdio ?? ['ignore', 'ignore', 'pipe'], env: opts.env ?? process.env });
    p.stderrText = '';
    p.stderr?.on('data', (b) => {
      p.stderrText = (p.stderrText + b.toString()).slice(-200000);
    });
    this.procs.push(p);
    return p;
  }

  async startX() {
    const xvfb = this.spawnService('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    const num = await new Promise((resolve, reject) => {
      let buf = '';
      xvfb.stdio[3].on('data', (b) => {
        buf += b.toString();
        if (buf.includes('\n')) resolve(buf.trim());
      });
      xvfb.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${xvfb.stderrText}`)));
      setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    });
    this.display = `:${num}`;
    // The window manager marks the screen as its own once it manages the windows mapped on it.
    // Seldom, openbox ends silently before it has (seen once in a full run of the suites, never in
    // forty starts in a row): it is started again, up to three times, and each end is told.
    for (let attempt = 1; ; attempt++) {
      const wm = this.spawnService('openbox', ['--sm-disable'], { env: this.baseEnv() });
      const ended = () => wm.exitCode !== null || wm.signalCode !== null;
      const took = await waitFor(
        async () => ended() || /window id # 0x[0-9a-f]+/.test(await this.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])),
        { what: 'the window manager to take the screen', interval: 20 },
      ).then(() => !ended());
      if (took) return;
      const why = `openbox ended (${wm.signalCode ?? `exit ${wm.exitCode}`}) before it took the screen: ${wm.stderrText}`;
      if (attempt === 3) throw new Error(why);
      console.error(`${why}; starting it again`);
    }
  }

  x(cmd, args) {
    return run(cmd, args, this.baseEnv());
  }

  async startDriver(env) {
    this.port = await freePort();
    const driverEnv = {
      ...this.baseEnv(),
      VELMORA_AUTOMATION: '1',
      VELMORA_APP_BINARY: this.binary,
      VELMORA_EXIT_FILE: this.exitFile,
      ...env,
    };
    this.driverEnv = driverEnv;
    this.driver = this.spawnService('WebKitWebDriver', [`--port=${this.port}`, '--host=127.0.0.1', '--replace-on-new-session'], {
      env: driverEnv,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.driver.stdout.on('data', (b) => {
      this.driver.stderrText = (this.driver.stderrText + b.toString()).slice(-200000);
    });
    await waitFor(() => fetch(`http://127.0.0.1:${this.port}/status`).then((r) => r.ok), { what: 'WebKitWebDriver' });
  }

  async webdriver(method, route, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) {
      const v = json.value ?? {};
      throw new Error(`WebDriver ${method} ${route}: ${v.error ?? res.status} ${v.message ?? ''}`);
    }
    return json.value;
  }

  // Starts the program under WebDriver and returns its session, once the page has loaded.
  // One program at a time: its exit status goes to one file.
  async launch() {
    const started = Date.now();
    await rm(this.exitFile, { force: true });
    const value = await this.webdriver('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: path.join(here, 'run-app.sh'), args: [] },
        },
      },
    });
    const s = new AppSession(this, value.sessionId, this.exitFile);
    await waitFor(() => s.exec('return document.readyState === "complete" && !!document.getElementById("root")'), {
      timeout: PAGE_LOAD_DEADLINE_MS,
      what: 'the page to load',
    });
    s.loadMs = Date.now() - started;
    if (s.loadMs > USUAL_PAGE_LOAD_MS) process.stderr.write(`driver: the page took ${s.loadMs} ms to load\n`);
    return s;
  }

  async focusAway() {
    if (!this.thief || this.thief.exitCode !== null) {
      this.thief = this.spawnService('xmessage', ['-name', 'velmora-focus-thief', '-geometry', '200x60+1300+900', 'away'], {
        env: this.baseEnv(),
      });
    }
    const id = await waitFor(
      () => this.x('xdotool', ['search', '--onlyvisible', '--classname', 'velmora-focus-thief']).then((o) => o.split('\n')[0]).catch(() => ''),
      { what: 'the other window' },
    );
    await this.x('xdotool', ['windowactivate', '--sync', id]);
  }

  // The text on the desktop's clipboard (the CLIPBOARD selection, read through GTK), '' when none.
  clipboardText() {
    return this.x('/usr/bin/python3', ['-c', CLIPBOARD_SCRIPT]);
  }

  // The program's output so far (it writes to the driver's streams).
  log() {
    return this.driver?.stderrText ?? '';
  }

  async stop() {
    for (const p of [...this.procs].reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        p.kill('SIGTERM');
        await Promise.race([new Promise((r) => p.once('exit', r)), sleep(3000)]);
        if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
      }
    }
    this.procs = [];
    if (this.work) await rm(this.work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}
