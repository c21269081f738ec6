// The whole road in the real desktop program under Xvfb against the stand-in core: log in,
// enrol this computer, set the vault PIN natively, minimise and move the focus away (the lock
// screen shows), unlock with the PIN, then four wrong PINs counting down and the wipe at the
// fifth. The secure store on disk never holds the password or a secret key in clear.
//
//   node --test tests/desktop/app-road.test.mjs
//
// The page is built with the core's address baked in (VELMORA_E2E_CORE_PORT, default 18787)
// and packed into a program of its own under build/desktop-e2e.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PORT = Number(process.env.VELMORA_E2E_CORE_PORT ?? 18787);
const CORE = `http://127.0.0.1:${PORT}`;
const BUILD = path.join(root, 'build/desktop-e2e');
const PIN = '592046';
const PASSWORD = 'desktop road password';
const KEYSTORE = '.config/com.velmoralabs.shell/vl_keystore.json';

let core;
let desk;
let app;
let user;

function portFree(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

function buildProgram() {
  const dist = path.join(BUILD, 'page');
  const run = (cmd, args, env = {}) =>
    execFileSync(cmd, args, { cwd: root, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  run(path.join(root, 'node_modules/.bin/vite'), ['build', '--config', 'web/vite.config.ts', '--outDir', dist, '--emptyOutDir'], {
    VITE_CORE_BASE_URL: CORE,
  });
  run('cmake', ['-S', '.', '-B', BUILD, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DVELMORA_DIST_DIR=${dist}`]);
  run('cmake', ['--build', BUILD, '--target', 'velmora']);
  return path.join(BUILD, 'velmora');
}

async function startCore() {
  const child = spawn(path.join(root, 'node_modules/.bin/tsx'), ['core/src/main.ts', '--test', '--port', String(PORT)], {
    cwd: root,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (b) => (out += b));
  child.stderr.on('data', (b) => (out += b));
  await waitFor(() => /listening on/.test(out), { timeout: 30000, what: `the core to start: ${out}` });
  return child;
}

async function coreCall(method, route, body, token) {
  const headers = {};
  if (body) headers['content-type'] = 'application/json';
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(CORE + route, { method, headers, body: body ? JSON.stringify(body) : undefined });
  const json = await res.json().catch(() => null);
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

const requests = async () => (await coreCall('GET', '/__test/requests')).requests;

// Waits until the page shows the element with this test id.
const shows = (testId, timeout = 20000) =>
  waitFor(() => app.exec('return !!document.querySelector(arguments[0])', `[data-testid="${testId}"]`), {
    timeout,
    what: testId,
  });

async function fill(css, text) {
  const el = await app.find(css);
  await app.cmd('POST', `/element/${el}/clear`, {});
  await app.type(el, text);
}

const submit = async (formTestId) => app.click(await app.find(`[data-testid="${formTestId}"] button[type="submit"]`));

async function enterPin(pin) {
  await fill('[data-testid="unlock-form"] input[name="pin"]', pin);
  await submit('unlock-form');
}

before(async () => {
  assert.ok(await portFree(PORT), `port ${PORT} is taken; set VELMORA_E2E_CORE_PORT`);
  const binary = buildProgram();
  core = await startCore();
  const nickname = `desk${Date.now().toString(36)}`;
  user = { email: `${nickname}@example.test`, nickname };
  await coreCall('POST', '/api/auth/register', { first_name: 'Desk', last_name: 'Top', email: user.email, nickname, password: PASSWORD });
  desk = await Desktop.start({ binary });
  app = await desk.launch();
});

after(async () => {
  await desk?.stop();
  if (core && core.exitCode === null) {
    core.kill('SIGTERM');
    await new Promise((r) => core.once('exit', r));
  }
});

test('log in, enrol, set the PIN natively, lock on minimise, unlock, wipe after five wrong PINs', async (t) => {
  await t.test('logs in and enrols with a proven key; the core sees the heartbeat', async () => {
    await shows('login-form');
    await fill('input[name="identifier"]', user.email);
    await fill('input[name="password"]', PASSWORD);
    await submit('login-form');
    await shows('enroll-form');

    const { tokens } = await coreCall('GET', `/__test/enroll-tokens?email=${encodeURIComponent(user.email)}`);
    await fill('input[name="computerName"]', 'Desktop Road');
    await fill('input[name="enrollToken"]', tokens[0].token);
    await submit('enroll-form');
    await shows('pin-setup-form');

    await waitFor(async () => (await requests()).some((r) => r.path === '/api/node-enrollment/heartbeat' && r.status === 200), {
      what: 'a heartbeat at the core',
    });
    const log = await requests();
    assert.ok(log.some((r) => r.path === '/api/node-enrollment/challenge/verify' && r.status === 200));
  });

  await t.test('sets the PIN through the native command', async () => {
    await fill('input[name="newPin"]', PIN);
    await fill('input[name="confirmPin"]', PIN);
    await submit('pin-setup-form');
    await shows('app-shell');
    assert.deepEqual(await app.invoke('vault_pin_status'), { ok: { has_pin: true, biometric_available: false, failed_attempts: 0 } });
    assert.equal(await app.exec('return localStorage.getItem("vl_desktop_fallback_pin")'), null);
  });

  await t.test('minimised and out of focus, the window shows the lock screen; the PIN opens it', async () => {
    await app.minimize();
    await desk.focusAway();
    await shows('unlock-screen');
    await app.activate();
    await enterPin(PIN);
    await shows('app-shell');
  });

  await t.test('the secure store on disk holds no password, PIN or secret key in clear', async () => {
    const text = await readFile(path.join(desk.home, KEYSTORE), 'utf8');
    const store = JSON.parse(text);
    for (const key of ['session', 'credentials', 'node_identity', 'pqc_keys']) assert.ok(store[key], `${key} is stored`);
    for (const secret of [PASSWORD, 'kemSecretKey', 'sigSecretKey', 'accessToken', PIN]) {
      assert.ok(!text.includes(secret), `${secret} must not be in the file`);
    }
    const keys = await app.invoke('secure_store_get', { key: 'pqc_keys' });
    const { kemSecretKey, sigSecretKey } = JSON.parse(keys.ok);
    assert.ok(!text.includes(kemSecretKey.slice(0, 64)) && !text.includes(sigSecretKey.slice(0, 64)));
  });

  await t.test('four wrong PINs count down from 4 to 1; the fifth wipes and signs out', async () => {
    await app.click(await app.find('[data-testid="lock-button"]'));
    await shows('unlock-screen');
    for (const left of [4, 3, 2, 1]) {
      await enterPin('000000');
      await waitFor(
        async () => (await app.text(await app.find('[data-testid="remaining-attempts"]'))).endsWith(`${left}/5`),
        { what: `${left}/5 remaining` },
      );
    }
    await enterPin('000000');
    const alert = await waitFor(() => desk.webdriver('GET', `/session/${app.id}/alert/text`), { what: 'the wipe alert' });
    assert.match(alert, /5\/5/);
    await desk.webdriver('POST', `/session/${app.id}/alert/accept`, {});
    await shows('login-form');
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'session' }), { ok: null });
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'credentials' }), { ok: null });
    const store = JSON.parse(await readFile(path.join(desk.home, KEYSTORE), 'utf8'));
    assert.equal(store.session, undefined);
    assert.equal(store.credentials, undefined);
    assert.ok(store.node_identity, 'the node stays enrolled');
  });
});
