// Start-up benchmark of the real program under a private Xvfb display, against a browser: the
// time from process start to the sign-in form (empty store: each start finds the program's
// folders emptied, as the browser's finds a fresh profile), and the memory of all the program's
// processes once it has settled, each measured alternately with the same built page opened by
// Debian's Chromium as an app window on the same display. Memory is read from each
// process's resident pages (their frame numbers and map counts, see alone-memory.mjs; as root):
// "private" is the pages no other process maps, Pss adds each shared page split among its
// sharers, where other WebKit programs and Chromiums running on the machine are not counted as
// sharers (they would make both figures smaller while they run).
// Prints one line per run, the medians, the program's figures as ratios of the browser's, and
// the machine's load.
//   node bench/startup.bench.mjs [runs]      (after scripts/setup.sh; BINARY overrides the program,
//                                             CHROMIUM the browser, DIST the built page)

import { spawn } from 'node:child_process';
import { createReadStream } from 'node:fs';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { programMemoryAlone } from './alone-memory.mjs';
import { programPageMaps } from './process-memory.mjs';

const runs = Number(process.argv[2] ?? 5);
const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
const browser = process.env.CHROMIUM ?? '/usr/bin/chromium';
const dist = path.resolve(process.env.DIST ?? 'dist');
const SIGNIN = 'velmora-screen:signin';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg()[0].toFixed(1);

/** Serves the built page on a loopback port for the browser. */
async function servePage() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.wasm': 'application/wasm' };
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(dist, rel);
    const ok = file.startsWith(dist) && (await stat(file).catch(() => null))?.isFile();
    res.writeHead(ok ? 200 : 404, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    if (ok) createReadStream(file).pipe(res);
    else res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

/**
 * Memory of the process tree once its proportional size has stopped moving (or after 30 s), as it
 * would be with no other WebKit program or Chromium running (see alone-memory.mjs).
 */
async function settledMemory(pid) {
  let last = await programPageMaps(pid);
  let still = 0;
  for (let i = 0; i < 60 && still < 4; i++) {
    await sleep(500);
    const now = await programPageMaps(pid);
    still = Math.abs(now.proportional - last.proportional) < last.proportional * 0.01 ? still + 1 : 0;
    last = now;
  }
  return (await programMemoryAlone(pid)) ?? { ...last, others: null };
}

/** The program's own folders under the desktop's home: its secure store and its page's storage. */
const programFolders = (desk) => ['.config', '.local/share'].map((base) => path.join(desk.home, base, 'com.velmoralabs.shell'));

/** The program: start to sign-in form, then its settled memory. */
async function programRun(desk, startFile) {
  for (const folder of programFolders(desk)) await rm(folder, { recursive: true, force: true });
  const app = await desk.launch();
  try {
    const startedMs = Number(BigInt((await readFile(startFile, 'utf8')).trim()) / 1000000n);
    const at = await waitFor(
      () => app.exec('const m = performance.getEntriesByName(arguments[0])[0]; return m ? performance.timeOrigin + m.startTime : null', SIGNIN),
      { what: 'the sign-in form', timeout: 30000 },
    );
    const pid = Number(await desk.x('xdotool', ['getwindowpid', await app.windowId()]));
    return { signinMs: Math.round(at - startedMs), ...(await settledMemory(pid)) };
  } finally {
    await app.close().catch(() => {});
  }
}

/** The browser as an app window on the same display, with a fresh profile. */
async function browserRun(desk, pageUrl) {
  const profile = await mkdtemp(path.join(tmpdir(), 'velmora-bench-chromium-'));
  const port = 9300 + Math.floor(Math.random() * 600);
  const args = [`--app=${pageUrl}`, `--user-data-dir=${profile}`, `--remote-debugging-port=${port}`, '--no-first-run',
    '--no-default-browser-check', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-sandbox', '--window-size=1240,820'];
  const startedMs = Date.now();
  const child = spawn(browser, args, { env: desk.baseEnv(), stdio: 'ignore' });
  let cdp;
  try {
    cdp = await waitFor(() => chromium.connectOverCDP(`http://127.0.0.1:${port}`), { what: 'the browser', timeout: 30000, interval: 50 });
    const at = await waitFor(
      async () => {
        const page = cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(pageUrl));
        return page?.evaluate((name) => {
          const m = performance.getEntriesByName(name)[0];
          return m ? performance.timeOrigin + m.startTime : null;
        }, SIGNIN);
      },
      { what: 'the sign-in form in the browser', timeout: 30000 },
    );
    return { signinMs: Math.round(at - startedMs), ...(await settledMemory(child.pid)) };
  } finally {
    await cdp?.close().catch(() => {});
    child.kill('SIGTERM');
    await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    // The browser's helpers may still write into the profile for a moment after it ends.
    await rm(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
  }
}

const line = (r) =>
  `sign-in form ${r.signinMs} ms; ${r.processes} processes: Pss ${mib(r.proportional)} MiB, private ${mib(r.unique)} MiB` +
  `${r.web ? ` (web process ${mib(r.web)} MiB)` : ''}, summed RSS ${mib(r.rss)} MiB` +
  (r.others === undefined ? '' : r.others === null ? ' (as the kernel counts it: frame numbers unreadable)' : `; sharing with ${r.others} other WebKit/Chromium processes left out`);

const startFile = path.join(await mkdtemp(path.join(tmpdir(), 'velmora-bench-')), 'start-ns');
const desk = await Desktop.start({ binary, env: { VELMORA_START_FILE: startFile } });
const page = await servePage();
const rows = { program: [], browser: [] };
try {
  for (let i = 0; i < runs; i++) {
    const order = i % 2 ? ['browser', 'program'] : ['program', 'browser'];
    for (const who of order) {
      const l = load();
      const r = who === 'program' ? await programRun(desk, startFile) : await browserRun(desk, page.url);
      rows[who].push(r);
      console.log(`run ${i + 1} ${who}: ${line(r)}; load ${l}`);
    }
  }
} finally {
  await page.close();
  await desk.stop();
}
const m = (who, k) => median(rows[who].map((r) => r[k]));
for (const who of ['program', 'browser']) {
  console.log(`median of ${rows[who].length} ${who}: ${line({ signinMs: m(who, 'signinMs'), processes: m(who, 'processes'), proportional: m(who, 'proportional'), unique: m(who, 'unique'), web: m(who, 'web'), rss: m(who, 'rss') })}`);
}
const ratio = (k) => (m('program', k) / m('browser', k)).toFixed(2);
console.log(
  `program / browser: sign-in form ${ratio('signinMs')}x, Pss ${ratio('proportional')}x, private ${ratio('unique')}x; ` +
    `load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`,
);
