// The page's side of the native commands, in Chromium with a stand-in for the desktop shell's
// bridge object: a PIN status that fails keeps the vault covered, the native lock event locks,
// and the native attempt counter counts down to the wipe, which signs the user out.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { TestUser, type StartedCore } from '../../core/testing';
import { it as texts } from '../../web/i18n/it';
import { enrolWithToken, logIn, setUpPin, startStack, unlockWith, type Stack } from './browser';
import { installFakeShell } from './fakeShell';

let stack: Stack;
let core: StartedCore;
let page: Page;
let user: TestUser;
const PIN = '735102';

const fake = <T>(fn: string, arg?: unknown) =>
  page.evaluate(([f, a]) => {
    const s = (window as any).__fakeShell;
    return typeof s[f as string] === 'function' ? s[f as string](...((a as unknown[]) ?? [])) : s[f as string];
  }, [fn, arg] as const) as Promise<T>;

beforeAll(async () => {
  stack = await startStack();
  ({ core, page } = stack);
  user = await TestUser.register(core.url);
  await page.addInitScript(installFakeShell, { failStatus: true });
});

afterAll(() => stack?.stop());

describe('the page with the native side answering', () => {
  it('keeps the vault covered while the PIN status fails, and goes on after a retry', async () => {
    await page.goto(`${core.url}/index.html`);
    await logIn(page, user);
    await page.getByTestId('enroll-screen').waitFor();
    // Records live in the native store, not in local storage.
    expect(await page.evaluate(() => localStorage.getItem('vl_desktop_credentials'))).toBeNull();
    expect(JSON.parse((await fake<any>('store')).credentials).email).toBe(user.email);

    await enrolWithToken(page, user);

    await page.getByTestId('pin-status-screen').waitFor();
    expect(await page.getByTestId('lock-error').textContent()).toBe('Stato del PIN non disponibile.');
    expect(await page.getByTestId('app-shell').count()).toBe(0);
    // A lock shortcut meanwhile keeps the error and its retry in place.
    await page.keyboard.press('Control+l');
    await page.getByRole('button', { name: 'Riprova' }).waitFor();
    expect(await page.getByTestId('lock-error').textContent()).toBe('Stato del PIN non disponibile.');

    await page.evaluate(() => ((window as any).__fakeShell.state.failStatus = false));
    await page.getByRole('button', { name: 'Riprova' }).click();
    await page.getByTestId('pin-setup-screen').waitFor();
    await setUpPin(page, PIN, texts.enableProtectionBtn);
  });

  it('locks on the native lock event', async () => {
    await expect.poll(() => fake<number>('listenerCount', ['vl://lock-vault'])).toBe(1);
    await fake('emit', ['vl://lock-vault', 'minimized']);
    await page.getByTestId('unlock-screen').waitFor();
    expect(await fake<any>('state').then((s) => s.calls)).toContain('voice_record_cancel');
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await page.getByTestId('app-shell').waitFor();
  });

  it('counts wrong PINs down from 4 to 1, then wipes and signs out', async () => {
    await page.getByTestId('lock-button').click();
    await page.getByTestId('unlock-screen').waitFor();
    for (const left of [4, 3, 2, 1]) {
      await unlockWith(page, '111111', texts.unlockWithPinBtn);
      await page.getByText(`${texts.pinInvalidError} ${left}`).waitFor();
      expect(await page.getByTestId('remaining-attempts').textContent()).toBe(`${texts.remainingAttemptsLabel} ${left}/5`);
    }
    await unlockWith(page, '111111', texts.unlockWithPinBtn);
    await page.getByTestId('signin-screen').waitFor();
    expect(stack.dialogs).toContain(texts.pinWipedAlert);
    const store = await fake<Record<string, string>>('store');
    expect(store.session).toBeUndefined();
    expect(store.credentials).toBeUndefined();
    // The node stays enrolled: the next login goes straight to the lock screen.
    expect(JSON.parse(store.node_identity).ownerEmail).toBe(user.email);
  });

  it('a vault locked while the PIN status failed shows the native counter once the status answers', async () => {
    await page.evaluate(() => ((window as any).__fakeShell.state.failStatus = true));
    await page.getByPlaceholder(texts.emailOrNick).fill(user.email);
    await page.getByPlaceholder(texts.password).fill(user.password);
    await page.getByRole('button', { name: texts.loginBtn }).click();
    await page.getByTestId('pin-status-screen').waitFor();
    await page.keyboard.press('Control+l');
    await page.getByRole('button', { name: 'Riprova' }).waitFor();

    await fake('setFailedAttempts', [2]);
    await page.evaluate(() => ((window as any).__fakeShell.state.failStatus = false));
    await page.getByRole('button', { name: 'Riprova' }).click();
    await page.getByTestId('unlock-screen').waitFor();
    await expect.poll(() => page.getByTestId('remaining-attempts').textContent()).toBe(`${texts.remainingAttemptsLabel} 3/5`);
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await page.getByTestId('app-shell').waitFor();
  });
});
