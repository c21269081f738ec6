// The page's side of the native commands, in Chromium with a stand-in for the desktop shell's
// bridge object: a PIN status that fails keeps the vault covered, the native lock event locks,
// and the native attempt counter counts down to the wipe, which signs the user out.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { CoreHttp, TestUser, type StartedCore } from '../../core/testing';
import { it as texts } from '../../web/i18n/it';
import { setUpPin, startStack, unlockWith, type Stack } from './browser';

// Installed before the page's scripts: the command channel and event registry of the shell,
// with the secure store, the PIN and its attempt counter kept in this page's memory.
function installFakeShell() {
  const store: Record<string, string> = {};
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners: Array<{ id: number; event: string; handler: number }> = [];
  let nextId = 1;
  let pin: string | null = null;
  let failed = 0;
  const state = { failStatus: true, calls: [] as string[] };
  const shell = {
    transformCallback(fn: (m: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    unregisterListener(event: string, id: number) {
      const i = listeners.findIndex((l) => l.event === event && l.id === id);
      if (i >= 0) listeners.splice(i, 1);
    },
    async invoke(cmd: string, args: any = {}) {
      state.calls.push(cmd);
      switch (cmd) {
        case 'secure_store_get':
          return store[args.key] ?? null;
        case 'secure_store_set':
          store[args.key] = args.value;
          return null;
        case 'secure_store_delete':
          delete store[args.key];
          return null;
        case 'vault_pin_status':
          if (state.failStatus) throw 'Stato del PIN non disponibile.';
          return { has_pin: pin !== null, biometric_available: false, failed_attempts: failed };
        case 'vault_pin_set':
          pin = args.pin;
          return null;
        case 'vault_pin_verify':
          if (args.pin === pin) {
            failed = 0;
            return { valid: true, remaining_attempts: 5, wiped: false };
          }
          failed += 1;
          if (failed >= 5) {
            failed = 0;
            delete store.session;
            delete store.credentials;
            return { valid: false, remaining_attempts: 0, wiped: true };
          }
          return { valid: false, remaining_attempts: 5 - failed, wiped: false };
        case 'plugin:event|listen': {
          const id = nextId++;
          listeners.push({ id, event: args.event, handler: args.handler });
          return id;
        }
        case 'plugin:event|unlisten':
          return null;
        case 'voice_record_cancel':
          return null;
        case 'biometric_authenticate':
          return false;
        default:
          throw `unknown command ${cmd}`;
      }
    },
  };
  Object.assign(window, {
    __VELMORA_SHELL__: shell,
    __fakeShell: {
      state,
      store,
      emit(event: string, payload: unknown) {
        for (const l of listeners.filter((x) => x.event === event)) callbacks.get(l.handler)?.({ event, id: l.id, payload });
      },
      listenerCount: (event: string) => listeners.filter((l) => l.event === event).length,
      setFailedAttempts(n: number) {
        failed = n;
      },
    },
  });
}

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
  await page.addInitScript(installFakeShell);
});

afterAll(() => stack?.stop());

describe('the page with the native side answering', () => {
  it('keeps the vault covered while the PIN status fails, and goes on after a retry', async () => {
    await page.goto(`${core.url}/index.html`);
    await page.getByPlaceholder(texts.emailOrNick).fill(user.email);
    await page.getByPlaceholder(texts.password).fill(user.password);
    await page.getByRole('button', { name: texts.loginBtn }).click();
    await page.getByTestId('enroll-screen').waitFor();
    // Records live in the native store, not in local storage.
    expect(await page.evaluate(() => localStorage.getItem('vl_desktop_credentials'))).toBeNull();
    expect(JSON.parse((await fake<any>('store')).credentials).email).toBe(user.email);

    await new CoreHttp(core.url, user.http.token).ok('POST', '/api/auth/request-enroll-token');
    await page.getByPlaceholder(texts.enrollTokenPlaceholder).fill(await user.enrollToken());
    await page.getByRole('button', { name: texts.enrollBtn }).click();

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
