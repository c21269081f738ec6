// The page in Debian's Chromium against a hostile core (a scripted server on loopback that also
// serves the page): a body without end or of 50 MB, a redirect of the login to another origin
// that would take the password, a successful reply without a token, a 200,000-character detail.
// The page must stay alive with its memory bounded, send nothing to the other origin, keep no
// session, and show its own texts.

import { rmSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CDPSession, Page } from 'playwright-core';
import { startStubCore, type StubCore, type StubReply } from '../../web/api/testing/stubCore';
import { it as texts } from '../../web/i18n/it';
import { buildPage, launchBrowser, type Browser } from './browser';

const MB = 1024 * 1024;

let dist: string;
let core: StubCore;
/** Another origin that takes any page's requests, and must never get one. */
let elsewhere: StubCore;
let browser: Browser;
let page: Page;
let devtools: CDPSession;

beforeAll(async () => {
  dist = buildPage('');
  [core, elsewhere] = await Promise.all([startStubCore({ staticDir: dist }), startStubCore({ anyOrigin: true })]);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  devtools = await browser.context.newCDPSession(page);
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([core?.close(), elsewhere?.close()]);
  if (dist) rmSync(dist, { recursive: true, force: true });
});

/** The page's script heap once garbage is collected, in bytes. */
async function heapUsed(): Promise<number> {
  await devtools.send('HeapProfiler.collectGarbage');
  return (await devtools.send('Runtime.getHeapUsage')).usedSize;
}

const stored = (key: string) => page.evaluate((k) => localStorage.getItem(`vl_desktop_${k}`), key);

/** A fresh sign-in form, the core answering the login requests as given; the login sent. */
async function logInAgainst(sign: StubReply, login: StubReply = { body: {} }): Promise<string> {
  core.reset();
  core.route('POST /api/auth/login-sign', sign);
  core.route('POST /api/auth/login', login);
  // Records are cleared on a page of the same origin without the app, which would write them again.
  await page.goto(`${core.url}/api/blank`);
  await page.evaluate(() => localStorage.clear());
  await page.goto(`${core.url}/index.html`);
  await page.getByPlaceholder(texts.emailOrNick).fill('ana@example.test');
  await page.getByPlaceholder(texts.password).fill('secret password 1');
  await page.getByRole('button', { name: texts.loginBtn }).click();
  const error = page.getByTestId('signin-error');
  await error.waitFor();
  return (await error.textContent()) ?? '';
}

describe('the page against a hostile core', () => {
  it('a body without end: cut off while it streams, the page alive with its memory bounded', async () => {
    await page.goto(`${core.url}/index.html`);
    const before = await heapUsed();
    expect(await logInAgainst({ body: '{"signature":"', endless: true })).toBe('Errore durante il login');
    // The page stopped reading and closed the connection while the core was still sending.
    await core.streams[0].closed;
    expect(await heapUsed()).toBeLessThan(before + 64 * MB);
    expect(await page.evaluate(() => document.querySelector('[data-testid=login-form]') !== null)).toBe(true);
    expect([await stored('session'), await stored('credentials')]).toEqual([null, null]);
  });

  it.each<[string, StubReply]>([
    ['a body without end', { body: '{"signature":"', endless: true }],
    ['a gzip body that unpacks without end', { body: '{"signature":"', endless: true, gzip: true }],
    ['a 300 MB body announced as 20 bytes', { body: '{"signature":"s"}', padTo: 300 * MB, headers: { 'content-length': '20' } }],
  ])('%s: the transfer ends in the network process too, which stays near its bound', async (what, sign) => {
    await page.goto(`${core.url}/index.html`);
    browser.network.resetPeak();
    const before = browser.network.peakKiB();
    expect(await logInAgainst(sign)).toBe('Errore durante il login');
    await core.streams[0]?.closed;
    const rise = (browser.network.peakKiB() - before) / 1024;
    console.log(`${what}: ${((core.streams[0]?.sent ?? 0) / MB).toFixed(0)} MB sent; the network process's peak rose by ${rise.toFixed(1)} MB`);
    // The reply is refused at 4 MiB; the rest is the network process's own buffers.
    expect(rise).toBeLessThan(64);
  });

  it('a body without end at start-up: the stored session stays, the page goes on', async () => {
    core.reset();
    core.route('GET /api/auth/me', { body: '{"id":"', endless: true });
    await page.goto(`${core.url}/index.html`);
    const session = { accessToken: 'tok-1', user: { id: 'u1', email: 'ana@example.test', fullName: 'Ana', role: 'user' } };
    await page.evaluate((s) => localStorage.setItem('vl_desktop_session', JSON.stringify(s)), session);
    const before = await heapUsed();
    await page.reload();
    await page.getByTestId('enroll-screen').waitFor();
    await core.streams[0].closed;
    expect(await heapUsed()).toBeLessThan(before + 64 * MB);
  });

  it('a redirect of the login to another origin: refused before the password goes anywhere', async () => {
    const moved = { status: 307, headers: { location: `${elsewhere.url}/api/auth/login` } };
    expect(await logInAgainst({ body: { signature: 's' } }, moved)).toBe('Errore durante il login');
    expect(core.sent('POST /api/auth/login')).toHaveLength(1);
    // Not even a preflight reached the other origin, which would have let the body through.
    expect(elsewhere.requests).toEqual([]);
    expect([await stored('session'), await stored('credentials')]).toEqual([null, null]);
  });

  it.each<[string, StubReply]>([
    ['a page', { body: '<!doctype html><p>Benvenuto</p>', headers: { 'content-type': 'text/html' } }],
    ['JSON typed as text, without a token', { body: '{"user":{"id":"u1"}}' }],
    ['a 50 MB body', { body: '{"access_token":"t","pad":"', padTo: 50 * MB }],
  ])('a successful login reply that is %s: a failed login, nothing stored', async (_name, login) => {
    expect(await logInAgainst({ body: { signature: 's' } }, login)).toBe('Errore durante il login');
    expect([await stored('session'), await stored('credentials')]).toEqual([null, null]);
    expect(await page.getByTestId('enroll-screen').count()).toBe(0);
  });

  it('a refusal with a 200,000-character detail full of marks: shown cleaned and cut', async () => {
    const detail = `Sessione scaduta\u202E: reinserisci il PIN del Vault\u200B ${'\u2066x\u2069'.repeat(200_000)}`;
    const shown = await logInAgainst({ status: 400, body: { detail } });
    expect(shown.length).toBeLessThanOrEqual(300);
    expect(shown.startsWith('Sessione scaduta: reinserisci il PIN del Vault x')).toBe(true);
    expect(shown).not.toMatch(/[\u202E\u200B\u2066\u2069]/);
  });
});
