// A voice call between two pages in Debian's Chromium through the stand-in core, each page with a
// stand-in for the desktop shell whose microphone plays a steady tone: the callee's overlay rings
// by itself, answering makes both active, both show the same fingerprint, each side's peer meter
// follows the other's audio, mute silences it, and hanging up ends both overlays.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { befriend, CoreHttp, laterRequests, TestUser, type StartedCore } from '../../core/testing';
import { it as texts } from '../../web/i18n/it';
import { launchBrowser, signInAndEnrol, startStack, type Browser, type Stack } from './browser';
import { installFakeShell } from './fakeShell';

let stack: Stack;
let core: StartedCore;
let control: CoreHttp;
let second: Browser;
let ana: TestUser;
let bob: TestUser;
let a: Page;
let b: Page;

const PIN = '604213';
/** The active-call poll runs every 2.5 s. */
const poll = <T>(read: () => Promise<T> | T) => expect.poll(read, { timeout: 20_000, interval: 200 });

async function openAndEnrol(page: Page, user: TestUser, computer: string) {
  await page.addInitScript(installFakeShell, { failStatus: false });
  await page.goto(`${core.url}/index.html`);
  await signInAndEnrol(page, user, computer, PIN);
}

const overlay = (page: Page) => page.getByTestId('call-overlay');
const status = (page: Page) => overlay(page).getAttribute('data-call-status');
/** A meter's bar width in per cent. */
const meter = async (page: Page, which: 'own' | 'peer') => {
  const style = (await page.locator(`[data-testid=call-${which}-meter] > div`).getAttribute('style')) ?? '';
  return Number(/width:\s*([\d.]+)%/.exec(style)?.[1]);
};
const shell = (page: Page) => page.evaluate(() => (window as any).__fakeShell.state.calls as string[]);

beforeAll(async () => {
  stack = await startStack();
  ({ core, page: a } = stack);
  control = new CoreHttp(core.url);
  second = await launchBrowser();
  b = await second.context.newPage();
  [ana, bob] = await Promise.all([TestUser.register(core.url), TestUser.register(core.url)]);
  await befriend(ana, bob);
  await Promise.all([openAndEnrol(a, ana, 'Ana Desk'), openAndEnrol(b, bob, 'Bob Desk')]);
}, 180_000);

afterAll(async () => {
  await second?.close();
  await stack?.stop();
});

describe('a call between two pages', () => {
  it('rings at the callee by itself, and both sides show who calls whom', async () => {
    await a.getByRole('button', { name: texts.navMesh }).click();
    await a.locator('[data-testid=peer-row]', { hasText: 'Bob Desk' }).click();
    await a.getByTestId('call-start').click();
    await overlay(a).waitFor();
    expect(await status(a)).toBe('ringing');
    expect(await overlay(a).getAttribute('data-call-direction')).toBe('outgoing');
    expect(await a.getByTestId('call-title').textContent()).toBe('Bob Desk');
    expect(await a.getByTestId('call-start').isDisabled()).toBe(true);

    await overlay(b).waitFor({ timeout: 20_000 });
    expect(await overlay(b).getAttribute('data-call-direction')).toBe('incoming');
    expect(await b.getByTestId('call-title').textContent()).toBe('Ana Desk');
    expect(await b.getByTestId('call-subtitle').textContent()).toBe(ana.email);
    expect(await b.getByTestId('call-status').textContent()).toBe(texts.incomingCallStatus);
    // One notification for the ringing call, however many polls see it.
    const bNode = await b.evaluate(() => JSON.parse((window as any).__fakeShell.store.node_identity).id as string);
    await laterRequests(control, (r) => r.path === '/api/mesh/calls/active' && r.query.node_id === bNode);
    expect((await shell(b)).filter((c) => c === 'send_native_notification')).toHaveLength(1);
  });

  it('answering makes both active with the same fingerprint, and each hears the other', async () => {
    const answered = Date.now();
    await b.getByTestId('call-answer').click();
    await poll(() => status(b)).toBe('active');
    await poll(() => status(a)).toBe('active');
    const fingerprint = await b.getByTestId('call-fingerprint').textContent();
    expect(fingerprint).toMatch(/^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/);
    await poll(() => a.getByTestId('call-fingerprint').textContent()).toBe(fingerprint);
    // The stand-in microphone's tone (rms 0.21 x 6.5) fills each peer meter.
    await poll(() => meter(b, 'peer')).toBe(100);
    await poll(() => meter(a, 'peer')).toBe(100);
    expect(await meter(a, 'own')).toBe(30);
    // The call clock counts from the answer: never more than the time measured since then.
    const clock = new RegExp(`^${texts.inCallStatus} · (\\d{2}):(\\d{2})$`);
    await poll(() => a.getByTestId('call-status').textContent()).toMatch(clock);
    const [, minutes, seconds] = clock.exec((await a.getByTestId('call-status').textContent()) ?? '')!;
    expect(Number(minutes) * 60 + Number(seconds)).toBeLessThanOrEqual(Math.ceil((Date.now() - answered) / 1000));
    expect(await shell(a)).toContain('voice_record_start');
  });

  it('mute stops the audio at the other side', async () => {
    await a.getByTestId('call-mute').click();
    expect(await a.getByTestId('call-mute').textContent()).toBe(texts.mutedActiveBtn);
    await poll(() => meter(a, 'own')).toBe(12);
    await poll(() => meter(b, 'peer')).toBe(15);
    await a.getByTestId('call-mute').click();
    await poll(() => meter(b, 'peer')).toBe(100);
  });

  it('hanging up ends both overlays', async () => {
    await a.getByTestId('call-end').click();
    await overlay(a).waitFor({ state: 'detached' });
    await overlay(b).waitFor({ state: 'detached', timeout: 20_000 });
    expect(await a.getByTestId('call-start').isDisabled()).toBe(false);
    expect(await shell(b)).toContain('voice_record_cancel');
  });
});
