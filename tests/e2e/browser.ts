// Helpers of the browser end-to-end tests: building the page, starting Debian's Chromium.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { CoreHttp, startCore, type StartedCore, type TestUser } from '../../core/testing';
import { it as texts } from '../../web/i18n/it';

export const repoRoot = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');

export const CHROMIUM = process.env.VELMORA_CHROMIUM ?? '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Builds the page into a fresh temporary folder; `coreBaseUrl` empty means same origin. */
export function buildPage(coreBaseUrl = ''): string {
  const outDir = mkdtempSync(join(tmpdir(), 'velmora-page-'));
  execFileSync(resolve(repoRoot, 'node_modules/.bin/vite'), ['build', '--config', 'web/vite.config.ts', '--outDir', outDir, '--emptyOutDir'], {
    cwd: repoRoot,
    env: { ...process.env, VITE_CORE_BASE_URL: coreBaseUrl },
    stdio: 'pipe',
  });
  return outDir;
}

export interface Browser {
  context: BrowserContext;
  /** The browser's network process: its memory now and its peak since `resetPeak` (KiB). */
  network: { resetPeak(): void; peakKiB(): number };
  close(): Promise<void>;
}

const procText = (pid: string, file: string) => {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
};

/** The network process of the Chromium whose profile is `profile`. */
function networkProcess(profile: string): string {
  const pids = readdirSync('/proc').filter((p) => /^\d+$/.test(p));
  const args = (pid: string) => procText(pid, 'cmdline').split('\0');
  const main = pids.find((pid) => args(pid).includes(`--user-data-dir=${profile}`) && !args(pid).some((a) => a.startsWith('--type=')));
  const parentOf = (pid: string) => procText(pid, 'stat').slice(procText(pid, 'stat').lastIndexOf(')') + 2).split(' ')[1];
  // A child process shows its arguments as one text.
  const found = pids.find((pid) => parentOf(pid) === main && procText(pid, 'cmdline').includes('--utility-sub-type=network.mojom.NetworkService'));
  if (!main || !found) throw new Error('the browser\'s network process was not found');
  return found;
}

/** Debian's Chromium with a fresh profile, Italian as the web view's language. */
export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // The fresh profile folder is passed to Chromium as its --user-data-dir.
    args: CHROMIUM_ARGS,
    locale: 'it-IT',
    viewport: { width: 1240, height: 820 },
  });
  const network = () => networkProcess(profile);
  return {
    context,
    network: {
      // Writing 5 to clear_refs starts the process's peak (VmHWM) again from its memory now.
      resetPeak: () => writeFileSync(`/proc/${network()}/clear_refs`, '5'),
      peakKiB: () => Number(/^VmHWM:\s+(\d+)/m.exec(procText(network(), 'status'))?.[1] ?? NaN),
    },
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Unlocks the shown lock screen with a PIN. */
export async function unlockWith(page: Page, pin: string, button: string): Promise<void> {
  await page.locator('[data-testid=unlock-form] input[name=pin]').fill(pin);
  await page.getByRole('button', { name: button }).click();
}

/** Fills both fields of the shown PIN set-up form and submits it; the shell follows. */
export async function setUpPin(page: Page, pin: string, button: string): Promise<void> {
  const fields = page.locator('[data-testid=pin-setup-form] input[type=password]');
  await fields.nth(0).fill(pin);
  await fields.nth(1).fill(pin);
  await page.getByRole('button', { name: button }).click();
  await page.getByTestId('app-shell').waitFor();
}

/** Fills the shown login form with the account's address and `password`, and sends it. */
export async function logIn(page: Page, user: TestUser, password = user.password): Promise<void> {
  await page.getByPlaceholder(texts.emailOrNick).fill(user.email);
  await page.getByPlaceholder(texts.password).fill(password);
  await page.getByRole('button', { name: texts.loginBtn }).click();
}

/** On the enrolment screen: the core issues the account a token and this computer enrols with it (named `computer` when given). */
export async function enrolWithToken(page: Page, user: TestUser, computer?: string): Promise<void> {
  await new CoreHttp(user.baseUrl, user.http.token).ok('POST', '/api/auth/request-enroll-token');
  if (computer !== undefined) await page.getByPlaceholder(texts.computerName).fill(computer);
  await page.getByPlaceholder(texts.enrollTokenPlaceholder).fill(await user.enrollToken());
  await page.getByRole('button', { name: texts.enrollBtn }).click();
}

/** From the shown login form to the app shell: log in, enrol this computer as `computer`, set up `pin`. */
export async function signInAndEnrol(page: Page, user: TestUser, computer: string, pin: string): Promise<void> {
  await logIn(page, user);
  await page.getByTestId('enroll-screen').waitFor();
  await enrolWithToken(page, user, computer);
  await setUpPin(page, pin, texts.enableProtectionBtn);
}

export interface Stack {
  core: StartedCore;
  page: Page;
  /** Texts of the blocking dialogs the page opened, each accepted. */
  dialogs: string[];
  stop(): Promise<void>;
}

/** The built page served by a fresh stand-in core, and one Chromium page on it. */
export async function startStack(): Promise<Stack> {
  const dist = buildPage('');
  const core = await startCore({ staticDir: dist });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  const dialogs: string[] = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.accept();
  });
  return {
    core,
    page,
    dialogs,
    stop: async () => {
      await browser.close();
      await core.stop();
      rmSync(dist, { recursive: true, force: true });
    },
  };
}
