// The whole road in the real desktop program under Xvfb against the stand-in core: log in,
// enrol this computer, set the vault PIN natively, minimise and move the focus away (the lock
// screen shows), unlock with the PIN, then four wrong PINs counting down and the wipe at the
// fifth; then another person signs in and sets a PIN of their own. The secure store on disk never
// holds the password or a secret key in clear.
//
//   node --test tests/desktop/app-road.test.mjs
//
// The page is built with the core's address baked in (VELMORA_E2E_CORE_PORT, default 18787)
// and packed into a program of its own under build/desktop-e2e.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';
import { buildProgram, coreCall, pageOf, registerUser, startCore } from './road.mjs';

const PIN = '592046';
const KEYSTORE = '.config/com.velmoralabs.shell/vl_keystore.json';

let core;
let desk;
let app;
let page;
let user;

const requests = async () => (await coreCall('GET', '/__test/requests')).requests;

before(async () => {
  const binary = buildProgram();
  core = await startCore();
  user = await registerUser('desktop road password');
  desk = await Desktop.start({ binary });
  app = await desk.launch();
  page = pageOf(app);
});

after(async () => {
  await desk?.stop();
  await core?.stop();
});

test('log in, enrol, set the PIN natively, lock on minimise, unlock, wipe after five wrong PINs', async (t) => {
  await t.test('logs in and enrols with a proven key; the core sees the heartbeat', async () => {
    await page.login(user);
    await page.enrol(user, 'Desktop Road');
    await waitFor(async () => (await requests()).some((r) => r.path === '/api/node-enrollment/heartbeat' && r.status === 200), {
      what: 'a heartbeat at the core',
    });
    const log = await requests();
    assert.ok(log.some((r) => r.path === '/api/node-enrollment/challenge/verify' && r.status === 200));
  });

  await t.test('sets the PIN through the native command', async () => {
    await page.setPin(PIN);
    assert.deepEqual(await app.invoke('vault_pin_status'), { ok: { has_pin: true, biometric_available: false, failed_attempts: 0 } });
    assert.equal(await app.exec('return localStorage.getItem("vl_desktop_fallback_pin")'), null);
  });

  await t.test('minimised and out of focus, the window shows the lock screen; the PIN opens it', async () => {
    await app.minimize();
    await desk.focusAway();
    await page.shows('unlock-screen');
    await app.activate();
    await page.enterPin(PIN);
    await page.shows('app-shell');
  });

  await t.test('the secure store on disk holds no password, PIN or secret key in clear', async () => {
    const text = await readFile(path.join(desk.home, KEYSTORE), 'utf8');
    const store = JSON.parse(text);
    for (const key of ['session', 'credentials', 'node_identity', 'pqc_keys']) assert.ok(store[key], `${key} is stored`);
    for (const secret of [user.password, 'kemSecretKey', 'sigSecretKey', 'accessToken', PIN]) {
      assert.ok(!text.includes(secret), `${secret} must not be in the file`);
    }
    const keys = await app.invoke('secure_store_get', { key: 'pqc_keys' });
    const { kemSecretKey, sigSecretKey } = JSON.parse(keys.ok);
    assert.ok(!text.includes(kemSecretKey.slice(0, 64)) && !text.includes(sigSecretKey.slice(0, 64)));
  });

  await t.test('locked and left on screen, the PIN field lets go of its caret; a PIN typed then still opens it', async () => {
    await app.click(await app.find('[data-testid="lock-button"]'));
    await page.shows('unlock-screen');
    const focused = () => app.exec('return document.activeElement?.getAttribute("name") ?? null');
    await waitFor(async () => (await focused()) === 'pin', { what: 'the PIN field focused' });
    await waitFor(async () => (await focused()) === null, { what: 'the PIN field letting go of its caret', timeout: 60000 });
    // Typed on the keyboard as a user does, with nothing focused in the page.
    await app.activate();
    await desk.x('xdotool', ['type', '--delay', '40', PIN]);
    await desk.x('xdotool', ['key', 'Return']);
    await page.shows('app-shell');
  });

  await t.test('four wrong PINs count down from 4 to 1; the fifth wipes and signs out', async () => {
    await app.click(await app.find('[data-testid="lock-button"]'));
    await page.shows('unlock-screen');
    for (const left of [4, 3, 2, 1]) {
      await page.enterPin('000000');
      await waitFor(
        async () => (await app.text(await app.find('[data-testid="remaining-attempts"]'))).endsWith(`${left}/5`),
        { what: `${left}/5 remaining` },
      );
    }
    await page.enterPin('000000');
    // The wipe alert is the shell's own dialog, closed as a user does.
    await app.answerDialog('Return');
    await page.shows('login-form');
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'session' }), { ok: null });
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'credentials' }), { ok: null });
    const store = JSON.parse(await readFile(path.join(desk.home, KEYSTORE), 'utf8'));
    assert.equal(store.session, undefined);
    assert.equal(store.credentials, undefined);
    assert.ok(store.node_identity, 'the node stays enrolled');
  });

  await t.test('another person signs in on this computer: the node and its owner\'s PIN go, the newcomer sets a PIN', async () => {
    const next = await registerUser('second person password');
    await page.login(next);
    await page.shows('enroll-notice');
    for (const key of ['vault_pin_salt', 'vault_pin_hash', 'node_identity']) {
      assert.deepEqual(await app.invoke('secure_store_get', { key }), { ok: null }, key);
    }
    assert.equal((await app.invoke('vault_pin_status')).ok.has_pin, false);
    await page.enrol(next, 'Desktop Road Two');
    await page.setPin('135790');
  });
});
