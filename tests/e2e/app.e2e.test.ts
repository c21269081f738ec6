// The whole road of the page in Debian's Chromium against the stand-in core: registration,
// login, enrolment, PIN set-up, the lock triggers, silent re-login and a refused heartbeat.
// Outside the desktop shell the page keeps its records and the PIN in local storage.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { CoreHttp, type StartedCore } from '../../core/testing';
import { de } from '../../web/i18n/de';
import { it as texts } from '../../web/i18n/it';
import { startStack, unlockWith as unlockPage, type Stack } from './browser';

let stack: Stack;
let core: StartedCore;
let page: Page;
let control: CoreHttp;

const nickname = `ana${Date.now().toString(36)}`;
const email = `${nickname}@example.test`;
const password = 'correct horse battery';
const PIN = '482913';

async function requests(): Promise<Array<{ method: string; path: string; status: number; query: Record<string, unknown>; body?: any }>> {
  return (await control.ok('GET', '/__test/requests')).requests;
}
const count = (log: Awaited<ReturnType<typeof requests>>, method: string, path: string, status?: number) =>
  log.filter((r) => r.method === method && r.path === path && (status === undefined || r.status === status)).length;

const local = (key: string) => page.evaluate((k) => localStorage.getItem(k), key);

const unlockWith = (pin: string) => unlockPage(page, pin, texts.unlockWithPinBtn);

beforeAll(async () => {
  stack = await startStack();
  ({ core, page } = stack);
  control = new CoreHttp(core.url);
});

afterAll(() => stack?.stop());

describe('the page against the stand-in core', () => {
  it('shows its own texts for the form checks, in the page\'s language rather than the browser\'s', async () => {
    await page.goto(`${core.url}/index.html`);
    await page.evaluate(() => localStorage.setItem('vl_desktop_lang', 'de'));
    await page.reload();
    await page.getByRole('button', { name: de.loginBtn }).click();
    const message = (name: string) => page.locator(`input[name=${name}]`).evaluate((el: HTMLInputElement) => el.validationMessage);
    expect(await message('identifier')).toBe(de.fieldRequired);
    await page.getByRole('tab', { name: de.registerTab }).click();
    await page.getByPlaceholder(de.yourEmail).fill('keine-adresse');
    await page.getByPlaceholder(de.choosePassword).fill('kurz');
    expect(await message('email')).toBe(de.fieldInvalidEmail);
    expect(await message('password')).toBe(de.fieldTooShort.replace('{min}', '8'));
    await page.getByPlaceholder(de.choosePassword).fill('lang genug jetzt');
    expect(await message('password')).toBe('');
    await page.getByRole('tab', { name: de.loginTab }).click();
    await page.evaluate(() => localStorage.removeItem('vl_desktop_lang'));
  });

  it('registers with a live nickname check and comes back to the login form filled in', async () => {
    await page.goto(`${core.url}/index.html`);
    await page.getByTestId('signin-screen').waitFor();
    // A fresh start creates the node's key pairs before anything else.
    expect(JSON.parse((await local('vl_desktop_pqc_keys'))!).kemAlgorithm).toBe('ML-KEM-768');

    await page.getByRole('tab', { name: texts.registerTab }).click();
    await page.getByPlaceholder(texts.firstName, { exact: true }).fill('Ana');
    await page.getByPlaceholder(texts.lastName, { exact: true }).fill('Rossi');
    await page.getByPlaceholder(texts.yourEmail).fill(email);
    await page.getByPlaceholder(texts.uniqueNick).fill(`@${nickname.toUpperCase()}`);
    await page.getByText(texts.nickAvailable).waitFor();
    const checks = (await requests()).filter((r) => r.path === '/api/auth/check-nickname');
    expect(checks.at(-1)!.query).toEqual({ nickname });
    await page.getByPlaceholder(texts.choosePassword).fill(password);
    await page.getByRole('button', { name: texts.registerBtn }).click();

    await page.getByTestId('signin-success').waitFor();
    expect(await page.getByPlaceholder(texts.emailOrNick).inputValue()).toBe(email);
    expect(await page.getByPlaceholder(texts.password).inputValue()).toBe(password);

    // The same nickname is now taken, and registering with it sends nothing.
    await page.getByRole('tab', { name: texts.registerTab }).click();
    await page.getByPlaceholder(texts.uniqueNick).fill(nickname);
    await page.getByText(texts.nickTaken).waitFor();
    expect(await page.getByRole('button', { name: texts.registerBtn }).isDisabled()).toBe(true);
    await page.getByRole('tab', { name: texts.loginTab }).click();
  });

  it('shows the core detail of a refused login', async () => {
    await page.getByPlaceholder(texts.password).fill('wrong password!');
    await page.getByRole('button', { name: texts.loginBtn }).click();
    const error = await page.getByTestId('signin-error').textContent();
    expect(error).toBeTruthy();
    expect(error).not.toBe('Errore durante il login');
    await page.getByPlaceholder(texts.password).fill(password);
  });

  it('logs in, refuses a wrong token, enrols with a proven key and starts the heartbeat', async () => {
    await page.getByRole('button', { name: texts.loginBtn }).click();
    await page.getByTestId('enroll-screen').waitFor();
    const creds = JSON.parse((await local('vl_desktop_credentials'))!);
    expect(creds.email).toBe(email);

    await page.getByPlaceholder(texts.enrollTokenPlaceholder).fill('not-a-token');
    await page.getByRole('button', { name: texts.enrollBtn }).click();
    await page.getByTestId('enroll-error').waitFor();
    expect(await page.getByPlaceholder(texts.enrollTokenPlaceholder).inputValue()).toBe('not-a-token');

    await page.getByRole('button', { name: texts.resendEnrollBtn }).click();
    await page.getByText(texts.resendEnrollSuccess).waitFor();
    const token = await core.enrollToken(email);

    await control.ok('DELETE', '/__test/requests');
    await page.getByPlaceholder(texts.computerName).fill('Workstation E2E');
    await page.getByPlaceholder(texts.enrollTokenPlaceholder).fill(token);
    await page.getByRole('button', { name: texts.enrollBtn }).click();
    await page.getByTestId('pin-setup-screen').waitFor();

    const identity = JSON.parse((await local('vl_desktop_node_identity'))!);
    expect(identity).toMatchObject({ name: 'Workstation E2E', trustStatus: 'verified', ownerEmail: email });
    await expect.poll(async () => count(await requests(), 'POST', '/api/node-enrollment/heartbeat', 200)).toBeGreaterThan(0);
    const log = await requests();
    expect(count(log, 'POST', '/api/node-enrollment/challenge/verify', 200)).toBeGreaterThan(0);
    const beat = log.find((r) => r.path === '/api/node-enrollment/heartbeat')!;
    expect(beat.body).toMatchObject({ node_id: identity.id, health: 'healthy', agent_version: '1.2.0-desktop' });
  });

  it('sets up the PIN: digits only, confirmation checked, then the shell; the screen scrolls in the smallest window', async () => {
    // The window's smallest size: with the error box the form is taller than the window.
    await page.setViewportSize({ width: 960, height: 640 });
    // The lock shortcut during set-up keeps the set-up form; storing the PIN then opens the shell.
    await page.keyboard.press('Control+l');
    await page.getByTestId('pin-setup-screen').waitFor();
    expect(await page.getByTestId('unlock-screen').count()).toBe(0);
    const fields = page.locator('[data-testid=pin-setup-form] input[type=password]');
    await fields.nth(0).fill('');
    await fields.nth(0).pressSequentially('48ab2913');
    expect(await fields.nth(0).inputValue()).toBe(PIN);
    await fields.nth(1).fill('482914');
    await page.getByRole('button', { name: texts.enableProtectionBtn }).click();
    await page.getByText(texts.pinMismatchError).waitFor();
    await fields.nth(1).fill(PIN);
    // The user scrolls with the wheel (no scrolling by script) until the button is in the window.
    const button = page.getByRole('button', { name: texts.enableProtectionBtn });
    await page.evaluate(() => window.scrollTo(0, 0));
    const below = await button.boundingBox();
    expect(below!.y + below!.height, 'the form is taller than the window').toBeGreaterThan(640);
    await page.mouse.move(480, 300);
    await page.mouse.wheel(0, 800);
    await expect.poll(async () => {
      const box = await button.boundingBox();
      return box !== null && box.y >= 0 && box.y + box.height <= 640;
    }).toBe(true);
    await button.click({ trial: false });
    await page.getByTestId('app-shell').waitFor();
    await page.setViewportSize({ width: 1240, height: 820 });
    await page.getByTestId('home-screen').waitFor();
    expect(await page.getByTestId('home-node-name').textContent()).toBe('Workstation E2E');
  });

  it('reaches every section from the sidebar and comes back home', async () => {
    await page.getByRole('button', { name: texts.navVault }).click();
    await page.getByTestId('vault-screen').waitFor();
    await page.getByRole('button', { name: texts.navMesh }).click();
    await page.getByTestId('chat-screen').waitFor();
    await page.getByRole('button', { name: texts.navNode }).click();
    await page.getByTestId('node-page').waitFor();
    const identity = JSON.parse((await local('vl_desktop_node_identity'))!);
    expect(await page.getByTestId('node-id').textContent()).toBe(identity.id);
    await page.getByRole('button', { name: texts.navHome }).click();
    await page.getByTestId('home-screen').waitFor();
  });

  it('locks from the sidebar; the browser fallback never counts wrong PINs', async () => {
    await page.getByTestId('lock-button').click();
    await page.getByTestId('unlock-screen').waitFor();
    for (let i = 0; i < 4; i++) {
      await unlockWith('000000');
      await page.getByText(`${texts.pinInvalidError} 5`).waitFor();
      expect(await page.getByTestId('remaining-attempts').textContent()).toBe(`${texts.remainingAttemptsLabel} 5/5`);
    }
    await unlockWith(PIN);
    await page.getByTestId('app-shell').waitFor();
  });

  it('locks on Ctrl+L and when the page is hidden', async () => {
    await page.keyboard.press('Control+l');
    await page.getByTestId('unlock-screen').waitFor();
    await unlockWith(PIN);
    await page.getByTestId('app-shell').waitFor();

    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    });
    await page.getByTestId('unlock-screen').waitFor();
    await unlockWith(PIN);
    await page.getByTestId('app-shell').waitFor();
  });

  it('closes and empties a dialog left open at the lock; it does not come back after logout and a new login', async () => {
    const dialog = page.getByTestId('new-folder-dialog');
    const folderName = dialog.locator('input[name=folderName]');
    const openNewFolder = async () => {
      await page.getByTestId('new-folder-button').click();
      expect(await folderName.inputValue()).toBe('');
      await folderName.fill('Contratti riservati');
    };
    await page.getByRole('button', { name: texts.navVault }).click();
    await page.getByTestId('vault-screen').waitFor();
    await openNewFolder();
    await page.keyboard.press('Control+l');
    await unlockWith(PIN);
    await page.getByTestId('vault-screen').waitFor();
    expect(await dialog.count()).toBe(0);

    await openNewFolder();
    await page.keyboard.press('Control+l');
    await page.locator('[data-testid=unlock-screen]').getByRole('button', { name: texts.logout }).click();
    await page.getByPlaceholder(texts.emailOrNick).fill(email);
    await page.getByPlaceholder(texts.password).fill(password);
    await page.getByRole('button', { name: texts.loginBtn }).click();
    await unlockWith(PIN);
    await page.getByTestId('vault-screen').waitFor();
    expect(await dialog.count()).toBe(0);
    await openNewFolder();
    await dialog.getByRole('button', { name: texts.cancel }).click();
    await page.getByRole('button', { name: texts.navHome }).click();
  });

  it('locks after the chosen idle time, measured on a fake clock', async () => {
    await page.clock.install();
    await page.getByTestId('lock-button').click();
    await page.getByTestId('unlock-screen').waitFor();
    await page.locator('[data-testid=unlock-screen] select[name=idleMinutes]').selectOption('1');
    expect(await local('vl_desktop_idle_mins')).toBe('1');
    await unlockWith(PIN);
    await page.getByTestId('app-shell').waitFor();

    await page.clock.runFor(55_000);
    expect(await page.getByTestId('app-shell').count()).toBe(1);
    await page.mouse.move(200, 300);
    await page.clock.runFor(55_000);
    expect(await page.getByTestId('app-shell').count()).toBe(1);
    await page.clock.runFor(6_000);
    await page.getByTestId('unlock-screen').waitFor();
    await unlockWith(PIN);
    await page.getByTestId('app-shell').waitFor();
  });

  it('re-logs in silently when the stored token is refused', async () => {
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('vl_desktop_session')!);
      s.accessToken = 'expired-token';
      localStorage.setItem('vl_desktop_session', JSON.stringify(s));
    });
    await control.ok('DELETE', '/__test/requests');
    await page.reload();
    await page.getByTestId('unlock-screen').waitFor();
    await expect
      .poll(async () => count(await requests(), 'GET', '/api/auth/me', 200), { timeout: 15_000 })
      .toBe(1);
    const log = await requests();
    expect(count(log, 'POST', '/api/auth/login-sign')).toBe(1);
    expect(count(log, 'POST', '/api/auth/login', 200)).toBe(1);
    expect(count(log, 'GET', '/api/auth/me', 401)).toBeGreaterThanOrEqual(1);
    // The repeated /api/auth/me carried the new token.
    expect(JSON.parse((await local('vl_desktop_credentials'))!).email).toBe(email);
    expect(await page.getByTestId('signin-screen').count()).toBe(0);
    await unlockWith(PIN);
    await page.getByTestId('app-shell').waitFor();
  });

  it('forgets the node, its keys included, when the core refuses the heartbeat with 403', async () => {
    const keysBefore = JSON.parse((await local('vl_desktop_pqc_keys'))!).sigPublicKey;
    await control.ok('POST', '/__test/faults', { method: 'POST', path: '/api/node-enrollment/heartbeat', status: 403 });
    // The first beat goes out as soon as the page is up again, while the vault is still locked.
    await page.reload();
    await page.getByTestId('enroll-screen').waitFor({ timeout: 20_000 });
    expect(await page.getByTestId('enroll-notice').count()).toBe(0);
    expect(await local('vl_desktop_node_identity')).toBeNull();
    // The next enrolment uses new key pairs.
    await expect.poll(async () => JSON.parse((await local('vl_desktop_pqc_keys')) ?? '{}').sigPublicKey).not.toBe(keysBefore);
    await control.ok('DELETE', '/__test/faults');
  });

  it('signs out to the sign-in screen and drops the stored session and credentials', async () => {
    await page.getByRole('button', { name: texts.logout }).click();
    await page.getByTestId('signin-screen').waitFor();
    expect(await local('vl_desktop_session')).toBeNull();
    expect(await local('vl_desktop_credentials')).toBeNull();
  });
});
