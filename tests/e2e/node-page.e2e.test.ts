// The node's life after the first road, in Chromium against the stand-in core: the owner check of
// a node left on this computer by someone else, the error texts of each action, the node page's
// password change, unlinking and account deletion with their confirmations.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { CoreHttp, TestUser, type StartedCore } from '../../core/testing';
import { it as texts } from '../../web/i18n/it';
import { enrolWithToken, logIn, setUpPin, startStack, unlockWith, type Stack } from './browser';

let stack: Stack;
let core: StartedCore;
let page: Page;
let control: CoreHttp;
let user: TestUser;

const PIN = '730518';

interface Logged {
  method: string;
  path: string;
  status: number;
}
const requests = async (): Promise<Logged[]> => (await control.ok('GET', '/__test/requests')).requests;
const clearRequests = () => control.ok('DELETE', '/__test/requests');
const fault = (method: string, path: string, status: number, body: unknown) =>
  control.ok('POST', '/__test/faults', { method, path, status, body, times: 1 });

const local = (key: string) => page.evaluate((k) => localStorage.getItem(k), key);
const stored = async (key: string) => JSON.parse((await local(key)) ?? 'null');
const setStored = (key: string, value: unknown) =>
  page.evaluate(([k, v]) => localStorage.setItem(k, JSON.stringify(v)), [key, value] as const);

/** A copy of an unreadable key record, set aside earlier; it holds secret keys. */
const SET_ASIDE = 'vl_desktop_pqc_keys_unreadable_2026-01-01T00:00:00.000Z';
const setAsideCopy = () => page.evaluate((k) => localStorage.setItem(k, '{"kemSecretKey":"old'), SET_ASIDE);

/** The requests a beat of the keep-alive may send at any moment. */
const KEEP_ALIVE = /^\/api\/node-enrollment\/(heartbeat|challenge|challenge\/verify)$/;
/** What the page asked the core beyond the keep-alive and the lists it polls (reads) at any moment. */
const told = (requests: { method: string; path: string }[]) => requests.filter((r) => r.method !== 'GET' && !KEEP_ALIVE.test(r.path));

const login = (password = user.password) => logIn(page, user, password);
const enrol = (name: string) => enrolWithToken(page, user, name);

async function openNodePage() {
  await page.getByRole('button', { name: texts.navNode }).click();
  await page.getByTestId('node-page').waitFor();
}

beforeAll(async () => {
  stack = await startStack();
  ({ core, page } = stack);
  control = new CoreHttp(core.url);
  user = await TestUser.register(core.url);
});

afterAll(() => stack?.stop());

describe('the enrolled node and its page', () => {
  it('shows a structured login error as its JSON text', async () => {
    await page.goto(`${core.url}/index.html`);
    await page.getByTestId('signin-screen').waitFor();
    const detail = [{ loc: ['body', 'email'], msg: 'campo obbligatorio' }];
    await fault('POST', '/api/auth/login', 422, { detail });
    await login();
    await page.getByTestId('signin-error').waitFor();
    expect(await page.getByTestId('signin-error').textContent()).toBe(JSON.stringify(detail));
  });

  it('forgets a node that another account left here, without asking the core, and its owner\'s PIN with it', async () => {
    const oldKeys = (await stored('vl_desktop_pqc_keys')).sigPublicKey;
    // The previous owner's PIN, as the page keeps it outside the desktop shell.
    await page.evaluate(() => localStorage.setItem('vl_desktop_fallback_pin', 'MTExMTEx'));
    await setStored('vl_desktop_node_identity', {
      id: 'node-of-someone-else', name: 'Old desk', trustStatus: 'verified', enrolledAt: '2026-01-01T00:00:00.000Z',
      lastHeartbeatAt: '2026-01-01T00:00:00.000Z', coreUrl: '', ownerEmail: ' Bob@Example.test ', ownerId: 'u-bob',
    });
    // Without a signed-in user the stored node is taken as it is; the check runs at login.
    await page.reload();
    await page.getByTestId('signin-screen').waitFor();
    expect((await stored('vl_desktop_node_identity')).id).toBe('node-of-someone-else');

    await clearRequests();
    await login();
    await page.getByTestId('enroll-screen').waitFor();
    expect(await page.getByTestId('enroll-notice').textContent()).toBe(texts.deviceSwitchedNotice);
    expect(await local('vl_desktop_node_identity')).toBeNull();
    expect(await local('vl_desktop_fallback_pin')).toBeNull();
    expect((await stored('vl_desktop_pqc_keys'))?.sigPublicKey).not.toBe(oldKeys);
    expect((await requests()).filter((r) => r.path === '/api/documents/share-targets')).toEqual([]);
  });

  it('enrols, then fills in a missing owner from the core at the next start', async () => {
    await enrol('Desk Two');
    await page.getByTestId('pin-setup-screen').waitFor();
    await setUpPin(page, PIN, texts.enableProtectionBtn);

    const identity = await stored('vl_desktop_node_identity');
    await setStored('vl_desktop_node_identity', { ...identity, ownerEmail: '', ownerId: '' });
    await page.reload();
    await page.getByTestId('unlock-screen').waitFor();
    await expect.poll(async () => (await stored('vl_desktop_node_identity')).ownerEmail).toBe(user.email);
    expect((await stored('vl_desktop_node_identity')).ownerId).toBe(user.user.id);
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await page.getByTestId('app-shell').waitFor();
  });

  it('changes the password: the core detail or "Error" on failure, the fields emptied on success', async () => {
    await openNodePage();
    const current = page.getByPlaceholder(texts.currentPw);
    const next = page.getByPlaceholder(texts.newPw);
    const submit = page.getByTestId('password-form').getByRole('button');
    const newPassword = 'a much better passphrase';

    for (const [why, prepare, shown] of [
      ['wrong current password', async () => current.fill('not my password'), 'La password attuale non è corretta.'],
      // A reply that only has a message shows the fixed text: this action reads the detail alone.
      ['reply without detail', async () => fault('POST', '/api/auth/change-password', 500, { message: 'solo messaggio' }), 'Error'],
    ] as const) {
      await current.fill(user.password);
      await next.fill(newPassword);
      await prepare();
      await submit.click();
      await expect.poll(() => page.getByTestId('password-error').textContent(), { message: why }).toBe(shown);
      expect(await next.inputValue()).toBe(newPassword);
    }

    await current.fill(user.password);
    await next.fill(newPassword);
    await submit.click();
    await page.getByText(texts.pwUpdatedSuccess).waitFor();
    expect(await current.inputValue()).toBe('');
    expect(await next.inputValue()).toBe('');
    expect(await page.getByTestId('password-error').count()).toBe(0);
    user.password = newPassword;
    await user.login();
  });

  it('names a core that cannot be reached on every screen, and goes back to green once it answers', async () => {
    const unreachable = () => page.route(`${core.url}/api/**`, (route) => route.abort('connectionrefused'));
    const reachable = () => page.unroute(`${core.url}/api/**`);
    const mark = page.getByTestId('sidebar-node');
    expect(await mark.getAttribute('data-online')).toBe('true');
    await unreachable();

    // Password change.
    await page.getByPlaceholder(texts.currentPw).fill(user.password);
    await page.getByPlaceholder(texts.newPw).fill('yet another passphrase');
    await page.getByTestId('password-form').getByRole('button').click();
    await expect.poll(() => page.getByTestId('password-error').textContent()).toBe(texts.coreUnreachable);
    await page.getByPlaceholder(texts.currentPw).fill('');
    await page.getByPlaceholder(texts.newPw).fill('');

    // The shell's green marks do not stay green.
    await page.getByRole('button', { name: texts.navHome }).click();
    await page.getByTestId('sync-button').click();
    await expect.poll(() => mark.getAttribute('data-online')).toBe('false');
    expect(await mark.textContent()).toContain(texts.coreOffline);

    // Start-up.
    await page.reload();
    await page.getByTestId('unlock-screen').waitFor();
    await expect.poll(() => page.getByTestId('core-unreachable').textContent()).toBe(texts.coreUnreachable);
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await page.getByTestId('app-shell').waitFor();

    // Login and registration.
    await page.getByTestId('sidebar').getByRole('button', { name: texts.logout }).click();
    await page.getByTestId('signin-screen').waitFor();
    await login();
    await expect.poll(() => page.getByTestId('signin-error').textContent()).toBe(texts.coreUnreachable);
    await page.getByRole('tab', { name: texts.registerTab }).click();
    await page.getByPlaceholder(texts.firstName, { exact: true }).fill('Nuova');
    await page.getByPlaceholder(texts.lastName, { exact: true }).fill('Persona');
    await page.getByPlaceholder(texts.uniqueNick).fill('nuovapersona');
    await page.getByRole('button', { name: texts.registerBtn }).click();
    await expect.poll(() => page.getByTestId('signin-error').textContent()).toBe(texts.coreUnreachable);
    await page.getByRole('tab', { name: texts.loginTab }).click();

    // Once the core answers again, so does every mark.
    await reachable();
    await login();
    await page.getByTestId('unlock-screen').waitFor();
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await page.getByTestId('app-shell').waitFor();
    await expect.poll(() => mark.getAttribute('data-online')).toBe('true');
    expect(await page.getByTestId('core-unreachable').count()).toBe(0);
    await openNodePage();
  });

  it('signs out and back in: locked at once, past enrolment, on the section shown before', async () => {
    await page.getByTestId('sidebar').getByRole('button', { name: texts.logout }).click();
    await page.getByTestId('signin-screen').waitFor();
    expect(await stored('vl_desktop_node_identity')).not.toBeNull();
    await login();
    // The owner's own PIN stays.
    await page.getByTestId('unlock-screen').waitFor();
    expect(await local('vl_desktop_fallback_pin')).not.toBeNull();
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await page.getByTestId('node-page').waitFor();
  });

  it('unlinks the node only when the prompt is confirmed, and tells the core nothing', async () => {
    const before = await stored('vl_desktop_node_identity');
    const keysBefore = (await stored('vl_desktop_pqc_keys')).sigPublicKey;
    await page.evaluate(() => (window.confirm = () => false));
    await page.getByRole('button', { name: texts.unlinkNode }).click();
    expect(await page.getByTestId('node-page').count()).toBe(1);
    expect(await stored('vl_desktop_node_identity')).toEqual(before);

    await clearRequests();
    await setAsideCopy();
    await page.evaluate(() => (window.confirm = () => true));
    await page.getByRole('button', { name: texts.unlinkNode }).click();
    await page.getByTestId('enroll-screen').waitFor();
    expect(await page.getByTestId('enroll-notice').count()).toBe(0);
    expect(await local('vl_desktop_node_identity')).toBeNull();
    expect(await local(SET_ASIDE)).toBeNull();
    expect((await stored('vl_desktop_pqc_keys'))?.sigPublicKey).not.toBe(keysBefore);
    expect(told(await requests())).toEqual([]);
  });

  it('deletes the account after the confirmation dialog; the key pairs stay', async () => {
    await enrol('Desk Three');
    // The PIN status is known and the vault open: the shell follows at once.
    await page.getByTestId('app-shell').waitFor();
    await openNodePage();
    const isDelete = (r: Logged) => r.method === 'DELETE' && r.path === '/api/auth/account';

    await clearRequests();
    await page.getByRole('button', { name: texts.deleteAccountBtn }).click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    expect(await dialog.getByRole('heading').textContent()).toBe(texts.deleteAccountTitle);
    await dialog.getByText(texts.confirmDeleteAccount).waitFor();
    await dialog.getByRole('button', { name: texts.cancel, exact: true }).last().click();
    expect(await dialog.count()).toBe(0);

    // A refused deletion is reported by an alert and changes nothing here.
    await fault('DELETE', '/api/auth/account', 500, { message: 'solo messaggio' });
    await page.getByRole('button', { name: texts.deleteAccountBtn }).click();
    await page.getByTestId('confirm-ok').click();
    await expect.poll(() => stack.dialogs.at(-1)).toBe('Error');
    expect(await page.getByTestId('node-page').count()).toBe(1);
    expect(await local('vl_desktop_node_identity')).not.toBeNull();

    const keys = await local('vl_desktop_pqc_keys');
    await setAsideCopy();
    await page.getByRole('button', { name: texts.deleteAccountBtn }).click();
    expect(await page.getByTestId('confirm-ok').textContent()).toBe(texts.deleteAccountBtn);
    await page.getByTestId('confirm-ok').click();
    await page.getByTestId('signin-screen').waitFor();
    expect((await requests()).filter(isDelete).map((r) => r.status)).toEqual([500, 200]);
    for (const key of ['vl_desktop_node_identity', 'vl_desktop_session', 'vl_desktop_credentials']) {
      expect(await local(key), key).toBeNull();
    }
    expect(await local('vl_desktop_pqc_keys')).toBe(keys);
    expect(await local('vl_desktop_fallback_pin')).toBeNull();
    expect(await local(SET_ASIDE)).toBeNull();
  });

  it('the next person to enrol this computer sets a PIN of their own', async () => {
    // A fresh start, as after closing the program: nothing of the deleted account is in memory.
    await page.reload();
    await page.getByTestId('signin-screen').waitFor();
    user = await TestUser.register(core.url);
    await login();
    await page.getByTestId('enroll-screen').waitFor();
    // A valid token sent while the core cannot be reached is not called invalid.
    await page.route(`${core.url}/api/**`, (route) => route.abort('connectionrefused'));
    await enrol('Desk of the next owner');
    await expect.poll(() => page.getByTestId('enroll-error').textContent()).toBe(texts.coreUnreachable);
    await page.unroute(`${core.url}/api/**`);
    await enrol('Desk of the next owner');
    await page.getByTestId('pin-setup-screen').waitFor();
    await setUpPin(page, '246813', texts.enableProtectionBtn);
  });
});
