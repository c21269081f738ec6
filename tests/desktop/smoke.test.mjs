// Smoke test of the real program under Xvfb: window, packaged page, command channel, secure
// store, focus-loss lock, persistence of local storage, exit codes.
//   node --test tests/desktop/smoke.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';

const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
const TITLE = 'Velmora · Quantum-Safe Endpoint';
let desk;

// Whether something accepts connections on 127.0.0.1:port.
function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

before(async () => {
  desk = await Desktop.start({ binary });
});

after(async () => {
  await desk?.stop();
});

test('without a display the program stops with 101 and the set-up text', async () => {
  const home = await mkdtemp(path.join(tmpdir(), 'velmora-nodisplay-'));
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (b) => (err += b));
  const code = await new Promise((r) => child.on('exit', r));
  await rm(home, { recursive: true, force: true });
  assert.equal(code, 101);
  assert.match(err, /Failed to setup app: /);
});

test('window, page, commands, lock event and persistence', async (t) => {
  const app = await desk.launch();

  await t.test('the window: title, size and minimum size', async () => {
    assert.equal(await app.windowTitle(), TITLE);
    const g = await app.windowGeometry();
    assert.deepEqual([g.width, g.height], [1240, 820]);
    await app.resize(500, 400);
    const small = await waitFor(async () => {
      const s = await app.windowGeometry();
      return s.width !== 1240 ? s : null;
    }, { what: 'the resize', timeout: 3000 }).catch(() => app.windowGeometry());
    assert.ok(small.width >= 960 && small.height >= 640, `resized to ${small.width}x${small.height}`);
    assert.deepEqual([small.width, small.height], [960, 640]);
    await app.resize(1240, 820);
  });

  await t.test('the page comes from the asset table', async () => {
    assert.equal(await app.url(), 'velmora://app/index.html');
    const page = await app.exec(`return {
      title: document.title,
      secure: window.isSecureContext,
      origin: location.origin,
      script: document.querySelector('script[type=module]')?.getAttribute('src'),
      rendered: document.getElementById('root').childElementCount,
      background: getComputedStyle(document.body).backgroundColor,
    }`);
    // Once running, the page titles itself by the unread messages: none yet.
    assert.equal(page.title, 'Velmora');
    assert.equal(page.secure, true);
    assert.equal(page.origin, 'velmora://app');
    assert.match(page.script, /^\/assets\/index-[\w-]+\.js$/);
    assert.ok(page.rendered > 0, 'the module script ran and rendered');
    assert.equal(page.background, 'rgb(2, 8, 23)', 'the style sheet applied');
    const served = await app.execAsync(
      'const done = arguments[0]; fetch("/index.html").then((r) => r.text()).then(done, (e) => done(String(e)))',
    );
    assert.equal(served, await readFile('dist/index.html', 'utf8'));
  });

  await t.test('a secure-store round trip made by the page', async () => {
    const secret = 'tok-"smoke"-\u00e8\n' + Date.now();
    assert.deepEqual(await app.invoke('secure_store_set', { key: 'session', value: secret }), { ok: null });
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'session' }), { ok: secret });
    const file = await readFile(path.join(desk.home, '.config/com.velmoralabs.shell/vl_keystore.json'), 'utf8');
    assert.ok(!file.includes('smoke'), 'the value is not in the file in clear');
    assert.deepEqual(await app.invoke('secure_store_delete', { key: 'session' }), { ok: null });
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'session' }), { ok: null });
    const missing = await app.invoke('secure_store_set', { key: 'k' });
    assert.match(missing.err, /value/);
    assert.deepEqual(await app.invoke('no_such_command'), { err: 'command no_such_command not found' });
    const refused = await app.invoke('window.close');
    assert.match(refused.err, /window\.close/);
  });

  await t.test('only the bridge of the main frame is served', async () => {
    // Straight to the message handler, without this launch's token (a forged one, or none):
    // nothing is run and nothing is answered.
    const direct = await app.execAsync(`const done = arguments[0];
      const post = (m) => window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(m));
      post({ id: 1, cmd: 'secure_store_set', args: { key: 'direct', value: 'forged' } });
      post({ token: 'guess', id: 2, cmd: 'secure_store_set', args: { key: 'direct', value: 'forged' } });
      setTimeout(() => window.__VELMORA_SHELL__.invoke('secure_store_get', { key: 'direct' }).then(done, done), 300);`);
    assert.equal(direct, null);
    assert.match(desk.log(), /command message refused: it did not come from the app's own page/);
    const framed = await app.execAsync(`const done = arguments[0];
      const f = document.createElement('iframe');
      f.srcdoc = '<p>x</p>';
      f.onload = () => { done(typeof f.contentWindow.__VELMORA_SHELL__); f.remove(); };
      document.body.appendChild(f);`);
    assert.equal(framed, 'undefined');
  });

  await t.test('the page reaches a loopback server with CORS, and cannot navigate away', async () => {
    const server = createServer((req, res) => {
      res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
      res.end(JSON.stringify({ origin: req.headers.origin }));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const { port } = server.address();
    const got = await app.execAsync(
      'const done = arguments[1]; fetch(arguments[0]).then((r) => r.json()).then(done, (e) => done(String(e)))',
      `http://127.0.0.1:${port}/probe`,
    );
    server.close();
    assert.deepEqual(got, { origin: 'velmora://app' });

    await app.exec('location.href = "https://example.invalid/"; return null');
    // The shell notes each navigation it refuses, once it has decided.
    await waitFor(() => desk.log().includes('navigation refused: https://example.invalid/'), { what: 'the refusal' });
    assert.equal(await app.url(), 'velmora://app/index.html');
  });

  await t.test('minimise and focus away: exactly one lock event at the page', async () => {
    const events = await app.listen('vl://lock-vault');

    await app.activate();
    await desk.focusAway();
    await app.focusSettled();
    assert.deepEqual(await events(), [], 'a visible window that loses focus does not lock');

    await app.activate();
    await app.minimize();
    await desk.focusAway();
    const got = await waitFor(async () => ((await events()).length ? events() : null), { what: 'the lock event' });
    await app.focusSettled();
    assert.equal((await events()).length, 1);
    assert.equal(got[0].event, 'vl://lock-vault');
    assert.equal(got[0].payload, 'minimized');
  });

  await t.test('closing the window ends the program with 0', async () => {
    await app.exec('localStorage.setItem("smoke-persist", "kept"); return null');
    assert.equal(await app.close(), 0);
  });

  await t.test('local storage survives a restart', async () => {
    const again = await desk.launch();
    assert.equal(await again.exec('return localStorage.getItem("smoke-persist")'), 'kept');
    assert.equal(await again.close(), 0);
  });
});

test('the README run command opens the window and stops its core when the window closes', async (t) => {
  if (await portOpen(8787)) {
    t.skip('127.0.0.1:8787 is already taken, so run.sh would not start a core of its own');
    return;
  }
  const home = await mkdtemp(path.join(tmpdir(), 'velmora-run-'));
  const child = spawn('bash', ['scripts/run.sh'], { env: { ...desk.baseEnv(), HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (b) => (out += b));
  child.stderr.on('data', (b) => (out += b));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  try {
    const wid = await waitFor(
      () =>
        desk
          .x('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`])
          .then((o) => o.split('\n').filter(Boolean).pop())
          .catch(() => ''),
      { what: 'the window opened by run.sh', timeout: 180000, interval: 500 },
    );
    assert.ok(await portOpen(8787), 'the core listens while the window is open');
    await desk.x('xdotool', ['windowactivate', '--sync', wid]);
    await desk.x('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
    assert.equal(code, 0, out.slice(-2000));
    await waitFor(async () => !(await portOpen(8787)), { what: 'the core to end with the window' });
  } finally {
    if (child.exitCode === null) child.kill('SIGTERM');
    // A core left running would hold these pipes open and keep the test runner waiting.
    child.stdout.destroy();
    child.stderr.destroy();
    await rm(home, { recursive: true, force: true });
  }
});
