// Shared by the desktop end-to-end test and the start-up benchmark: a copy of the program whose
// page talks to a stand-in core on a fixed loopback port, that core, and the steps that take a
// fresh program through sign-in, enrolment and PIN set-up.

import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { waitFor } from './driver.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DEFAULT_PORT = 18787;
export const CORE_PORT = Number(process.env.VELMORA_E2E_CORE_PORT ?? DEFAULT_PORT);
export const CORE = `http://127.0.0.1:${CORE_PORT}`;
// Each port has a program of its own, so runs on different ports never rebuild each other's.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const BUILD = path.join(root, CORE_PORT === DEFAULT_PORT ? 'build/desktop-e2e' : `build/desktop-e2e-${CORE_PORT}`);

export function portFree(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

/** Builds the page with the core's address baked in and packs it into a program of its own. */
export function buildProgram() {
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

/**
 * The stand-in core in test mode on CORE_PORT (or `port`), its database in `dataDir` when one is
 * given (so that the core's admin command can reach it); stop() ends it.
 */
export async function startCore({ dataDir, port = CORE_PORT } = {}) {
  if (!(await portFree(port))) throw new Error(`port ${port} is taken; set VELMORA_E2E_CORE_PORT`);
  const args = ['core/src/main.ts', '--test', '--port', String(port), ...(dataDir ? ['--data', dataDir] : [])];
  const child = spawn(path.join(root, 'node_modules/.bin/tsx'), args, {
    cwd: root,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (b) => (out += b));
  child.stderr.on('data', (b) => (out += b));
  // A busy machine may need a minute or more to start tsx and the core.
  await waitFor(() => /listening on/.test(out), { timeout: 120_000, what: 'the core to start' });
  return {
    pid: child.pid,
    stop: async () => {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    },
  };
}

export async function coreCall(method, route, body) {
  const headers = body ? { 'content-type': 'application/json' } : {};
  const res = await fetch(CORE + route, { method, headers, body: body ? JSON.stringify(body) : undefined });
  const json = await res.json().catch(() => null);
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

export async function registerUser(password) {
  const nickname = `desk${Date.now().toString(36)}${Math.floor(Math.random() * 1000)}`;
  const email = `${nickname}@example.test`;
  await coreCall('POST', '/api/auth/register', { first_name: 'Desk', last_name: 'Top', email, nickname, password });
  return { email, nickname, password };
}

export async function enrolToken(email) {
  const { tokens } = await coreCall('GET', `/__test/enroll-tokens?email=${encodeURIComponent(email)}`);
  return tokens[0].token;
}

/** Page helpers on one program session. */
export function pageOf(app) {
  const shows = (testId, timeout = 20000) =>
    waitFor(() => app.exec('return !!document.querySelector(arguments[0])', `[data-testid="${testId}"]`), {
      timeout,
      what: testId,
    });
  // Types text into a field and checks that it holds exactly that. WebKitWebDriver now and then
  // answers "unknown error" while the page re-renders; the step is then repeated.
  const fill = (css, text) =>
    waitFor(
      async () => {
        const el = await app.find(css);
        const value = () => app.exec('return arguments[0].value', { [ELEMENT]: el });
        if ((await value()) === text) return true;
        if ((await value()) !== '') await app.cmd('POST', `/element/${el}/clear`, {});
        await app.type(el, text);
        return (await value()) === text;
      },
      { what: `typing into ${css}`, timeout: 10000 },
    );
  const submit = async (formTestId) => app.click(await app.find(`[data-testid="${formTestId}"] button[type="submit"]`));
  return {
    shows,
    fill,
    submit,
    async login(user) {
      await shows('login-form');
      await fill('input[name="identifier"]', user.email);
      await fill('input[name="password"]', user.password);
      await submit('login-form');
      await shows('enroll-form');
    },
    async enrol(user, computerName) {
      await fill('input[name="computerName"]', computerName);
      await fill('input[name="enrollToken"]', await enrolToken(user.email));
      await submit('enroll-form');
      await shows('pin-setup-form');
    },
    async setPin(pin) {
      await fill('input[name="newPin"]', pin);
      await fill('input[name="confirmPin"]', pin);
      await submit('pin-setup-form');
      await shows('app-shell');
    },
    /** Sign-in, enrolment and PIN set-up; answers the node as other nodes reach it. */
    async setUpNode(user, computerName, pin) {
      await this.login(user);
      await this.enrol(user, computerName);
      await this.setPin(pin);
      const identity = JSON.parse((await app.invoke('secure_store_get', { key: 'node_identity' })).ok);
      const keys = JSON.parse((await app.invoke('secure_store_get', { key: 'pqc_keys' })).ok);
      return { node_id: identity.id, kem_public_key: keys.kemPublicKey };
    },
    async enterPin(pin) {
      await fill('[data-testid="unlock-form"] input[name="pin"]', pin);
      await submit('unlock-form');
    },
  };
}
