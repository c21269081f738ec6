// The secure store through the real program under Xvfb, with a private Secret Service
// (gnome-keyring on a session bus of its own): a locked keyring at start-up never makes the page
// replace its node keys and loses nothing; a store that cannot be read answers every command
// with the cause; a second start of the program on the same home is refused.
//   node --test tests/desktop/store.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, readFile, rename, rm, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';
import { Keyring } from './keyring.mjs';

const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
let keyring;
let desk;
let folder;
let storeFile;

const exists = (p) => stat(p).then(() => true, () => false);

before(async () => {
  keyring = await Keyring.start();
  desk = await Desktop.start({ binary, env: keyring.env });
  folder = path.join(desk.home, '.config/com.velmoralabs.shell');
  storeFile = path.join(folder, 'vl_keystore.json');
});

after(async () => {
  await desk?.stop();
  await keyring?.stop();
});

// Runs `body` with the program started; it is closed again whatever happens (a second program
// on the same home would be refused). `settle`: wait until the page's own start-up has run (the
// sign-in form shows). Answers the exit status and what `body` answered.
async function withApp(body, { settle = false } = {}) {
  const app = await desk.launch();
  let closed = false;
  try {
    if (settle) {
      await waitFor(() => app.exec('return !!document.querySelector("input[type=password]")'), {
        what: 'the sign-in form',
        timeout: 60000,
      });
    }
    const value = await body(app);
    closed = true;
    return { value, status: await app.close() };
  } finally {
    if (!closed) await app.close().catch(() => {});
  }
}

test('a locked keyring at start-up never makes new node keys, and every value comes back', async () => {
  const { value: keys } = await withApp(
    (app) =>
      waitFor(async () => (await app.invoke('secure_store_get', { key: 'pqc_keys' })).ok, {
        what: 'the node keys made at the first start',
        timeout: 60000,
      }),
    { settle: true },
  );
  assert.equal(JSON.parse(keys).kemAlgorithm, 'ML-KEM-768');
  assert.equal(JSON.parse(await readFile(storeFile, 'utf8'))['vlenc:sealed-with'], 'secret-service');
  assert.equal(await exists(path.join(folder, 'vl_keystore.key')), false, 'the key is in the keyring');
  const before = await readFile(storeFile, 'utf8');

  await keyring.lock();
  const locked = await withApp(
    async (app) => {
      const got = await app.invoke('secure_store_get', { key: 'pqc_keys' });
      assert.match(got.err ?? '', /bloccato/, JSON.stringify(got));
      assert.match((await app.invoke('secure_store_set', { key: 'session', value: 'x' })).err ?? '', /bloccato/);
      assert.equal(await app.exec('return localStorage.getItem("vl_desktop_pqc_keys")'), null, 'no keys in local storage');
    },
    { settle: true },
  );
  assert.equal(locked.status, 0);
  assert.equal(await readFile(storeFile, 'utf8'), before, 'nothing written over the store');
  assert.equal(await exists(path.join(folder, 'vl_keystore.key')), false, 'no key file made');
  assert.match(desk.log(), /keyring that holds the secure store's key is locked/);

  await keyring.unlock();
  await withApp(async (app) => {
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'pqc_keys' }), { ok: keys }, 'the same node keys');
  }, { settle: true });
});

test('a store path that is a folder: every store command answers with the cause', async () => {
  await rename(storeFile, `${storeFile}.kept`);
  await mkdir(path.join(storeFile, 'inside'), { recursive: true });
  try {
    await withApp(async (app) => {
      const calls = [
        ['secure_store_get', { key: 'pqc_keys' }],
        ['secure_store_set', { key: 'session', value: 'v' }],
        ['secure_store_delete', { key: 'session' }],
        ['vault_pin_status', {}],
        ['vault_pin_set', { pin: '123456' }],
        ['vault_pin_verify', { pin: '123456' }],
      ];
      for (const [cmd, args] of calls) {
        const answer = await app.invoke(cmd, args);
        assert.match(answer.err ?? '', /Is a directory/, `${cmd}: ${JSON.stringify(answer)}`);
      }
    });
    assert.ok(await exists(path.join(storeFile, 'inside')), 'the folder is left as it is');
  } finally {
    await rm(storeFile, { recursive: true, force: true });
    await rename(`${storeFile}.kept`, storeFile);
  }
});

test('a second start on the same home ends with a message and code 101; the first goes on', async () => {
  const { status } = await withApp(async (app) => {
    const second = spawn(binary, [], { env: { ...desk.baseEnv(), ...keyring.env }, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    second.stderr.on('data', (b) => (err += b));
    const code = await new Promise((r) => second.on('exit', r));
    assert.equal(code, 101);
    assert.match(err, /already running for this user/);
    assert.ok((await app.invoke('secure_store_get', { key: 'pqc_keys' })).ok, 'the first program still answers');
  });
  assert.equal(status, 0);
});
