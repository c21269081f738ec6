// What the program costs while nothing happens: signed in, unlocked, on the home screen, first
// shown, then minimised (which locks it), then shown again on the lock screen (where a window left
// on screen ends up once the idle lock has struck), against the stand-in core, under a private
// Xvfb display. For each phase it prints the CPU time per minute of the program (UI), its web and
// its network processes, their wake-ups (context switches of all their threads) per minute, the
// page's requests per minute and its DOM changes per minute, with the machine's load.
//   node bench/idle.bench.mjs [seconds per phase] [rounds] [seconds of quiet before measuring]
// BINARY=a[,b...] measures other builds of the program (built for the same core port) one after
// the other in each round, in turned order every other round, so that a change is compared with
// its predecessor on the same load. An entry may add environment settings of the program:
// path+NAME=value+... PERF=1 records each phase's processes with perf into the temporary folder;
// ROUTES=1 also prints the requests per minute of each route of the core.
//
// The reference, measured in the same round for each build: the requests the shown phase made,
// replayed at the same rates as bare fetches, sent as the page sends its own (no cache, no
// redirect followed, the body read whole) but with no page code around them, from the sign-in
// form of a fresh start of the same program, which polls nothing itself. It is what the fixed poll
// periods cost in this web view before any of the page's own work.

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

import { Desktop } from '../tests/desktop/driver.mjs';

process.env.VELMORA_E2E_CORE_PORT ??= '18791';
const { buildProgram, CORE, coreCall, pageOf, registerUser, startCore } = await import('../tests/desktop/road.mjs');

const seconds = Number(process.argv[2] ?? 60);
const rounds = Number(process.argv[3] ?? 1);
const settle = Number(process.argv[4] ?? 30);
const binaries = process.env.BINARY ? process.env.BINARY.split(',') : [buildProgram()];
const programOf = (entry) => {
  const [file, ...settings] = entry.split('+');
  return { file: path.resolve(file), env: Object.fromEntries(settings.map((x) => x.split('='))) };
};
const nameOf = (entry) => {
  const [file, ...settings] = entry.split('+');
  return [path.basename(path.dirname(path.resolve(file))), ...settings].join('+');
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg()[0].toFixed(1);
const KINDS = { UI: null, web: /^WebKitWeb/, network: /^WebKitNet/ };

/** The program's processes by kind: { UI: [pid], web: [...], network: [...] }. */
async function processesOf(uiPid) {
  const out = { UI: [uiPid], web: [], network: [] };
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) !== uiPid) continue;
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    for (const [kind, re] of Object.entries(KINDS)) if (re?.test(comm)) out[kind].push(Number(name));
  }
  return out;
}

/** CPU milliseconds (user + system, all threads, ended ones included) of the process. */
async function cpuMs(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return stat ? (Number(f[11]) + Number(f[12])) * 10 : 0;
}

/** Context switches of each thread of the process, by thread id. */
async function switchesByThread(pid) {
  const out = new Map();
  for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const status = await readFile(`/proc/${pid}/task/${tid}/status`, 'utf8').catch(() => '');
    let n = 0;
    for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) n += Number(m[1]);
    out.set(`${pid}/${tid}`, n);
  }
  return out;
}

/** Per kind: CPU ms and the context switches of every thread. */
async function sample(procs) {
  const out = {};
  for (const [kind, pids] of Object.entries(procs)) {
    out[kind] = { cpu: 0, threads: new Map() };
    for (const pid of pids) {
      out[kind].cpu += await cpuMs(pid);
      for (const [tid, n] of await switchesByThread(pid)) out[kind].threads.set(tid, n);
    }
  }
  return out;
}

/** Wake-ups between two samples: threads that ended meanwhile are not counted, new ones from 0. */
function wakeups(before, after) {
  let n = 0;
  for (const [tid, count] of after) n += count - (before.get(tid) ?? 0);
  return n;
}

// Counts the page's requests to the core and its DOM changes from now on.
const WATCH = `
  const core = arguments[0];
  const w = (window.__idleWatch = { requests: 0, mutations: 0, routes: {} });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (!e.name.startsWith(core)) continue;
      w.requests += 1;
      const route = new URL(e.name).pathname;
      w.routes[route] = (w.routes[route] ?? 0) + 1;
    }
  }).observe({ type: 'resource' });
  new MutationObserver((records) => { w.mutations += records.length; })
    .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`;

// Sends each of the given requests again and again at its own period, bare, with the token. A
// request with a body sends it as the core logged it (secrets masked, long texts cut short), so the
// core refuses the replayed heartbeat; the web view's work for it is that of any small POST.
const REPLAY = `
  const [core, token, requests] = arguments;
  window.__idleWatch = { requests: 0, mutations: 0, routes: {} };
  for (const r of requests) {
    const send = () => {
      const headers = { Authorization: 'Bearer ' + token };
      if (r.body !== undefined) headers['Content-Type'] = 'application/json';
      const body = r.body === undefined ? null : JSON.stringify(r.body);
      fetch(core + r.url, { method: r.method, headers, body, cache: 'no-store', redirect: 'manual' })
        .then((reply) => reply.text())
        .then((text) => { if (text) try { JSON.parse(text); } catch {} })
        .catch(() => undefined)
        .finally(() => { window.__idleWatch.requests += 1; });
    };
    // Each at its own phase, as the page's polls start at their own moments.
    setTimeout(() => { send(); setInterval(send, r.periodMs); }, Math.random() * r.periodMs);
  }`;

/** The requests the core logged since it was last emptied, each with the period it came at. */
async function loggedPolls(overMs) {
  const { requests } = await coreCall('GET', '/__test/requests');
  const byUrl = new Map();
  for (const r of requests) {
    if (r.method === 'OPTIONS' || r.path.startsWith('/__test/')) continue;
    const query = new URLSearchParams(Object.entries(r.query ?? {}).map(([k, v]) => [k, String(v)])).toString();
    const url = query ? `${r.path}?${query}` : r.path;
    const held = byUrl.get(url) ?? { method: r.method, url, body: r.body, count: 0 };
    held.count += 1;
    byUrl.set(url, held);
  }
  return [...byUrl.values()].map(({ count, ...r }) => ({ ...r, periodMs: Math.round(overMs / count) }));
}

/** A session token of the user, from the core's two login requests. */
async function tokenOf(user) {
  const vl_timestamp = Math.floor(Date.now() / 1000);
  const signed = await coreCall('POST', '/api/auth/login-sign', { email: user.email, vl_timestamp });
  const reply = await coreCall('POST', '/api/auth/login', { email: user.email, password: user.password, vl_timestamp, vl_signature: signed.signature });
  return reply.access_token ?? reply.token;
}

/** One phase of `seconds`: per minute figures of every process kind and of the page. */
async function measure(app, procs, label) {
  await app.exec('window.__idleWatch.requests = 0; window.__idleWatch.mutations = 0; window.__idleWatch.routes = {};');
  const perf = process.env.PERF === '1'
    ? spawn('perf', ['record', '-g', '-p', Object.values(procs).flat().join(','), '-o', path.join(tmpdir(), `idle-${label}.perf`)], { stdio: 'ignore' })
    : null;
  const before = await sample(procs);
  const loadBefore = load();
  await sleep(seconds * 1000);
  const after = await sample(procs);
  if (perf) {
    perf.kill('SIGINT');
    await new Promise((r) => perf.once('exit', r));
  }
  const page = await app.exec('return window.__idleWatch');
  const perMin = (x) => (x * 60) / seconds;
  const row = { label, load: `${loadBefore}→${load()}`, requests: perMin(page.requests), mutations: perMin(page.mutations) };
  row.routes = Object.entries(page.routes).map(([route, n]) => `${route} ${perMin(n).toFixed(1)}`);
  for (const kind of Object.keys(KINDS)) {
    row[kind] = { cpu: perMin(after[kind].cpu - before[kind].cpu), wakeups: perMin(wakeups(before[kind].threads, after[kind].threads)) };
  }
  row.total = Object.keys(KINDS).reduce((s, k) => s + row[k].cpu, 0);
  return row;
}

function print(binary, row) {
  const kinds = Object.keys(KINDS)
    .map((k) => `${k} ${row[k].cpu.toFixed(0)} ms (${row[k].wakeups.toFixed(0)} wake-ups)`)
    .join(', ');
  console.log(
    `${nameOf(binary)} ${row.label}: ${(row.total / 600).toFixed(2)} % of one core; CPU per minute ${kinds}; ` +
      `${row.requests.toFixed(0)} requests/min, ${row.mutations.toFixed(0)} DOM changes/min; load ${row.load}`,
  );
  if (process.env.ROUTES === '1') console.log(`  requests/min by route: ${row.routes.sort().join(', ')}`);
}

/**
 * Starts the binary with a fresh store under `home`, runs `body(app, uiPid)` on its window
 * and closes it again; gives back what `body` gave.
 */
async function withProgram(binary, home, body) {
  await mkdir(home, { recursive: true });
  const desk = await Desktop.start({ binary: programOf(binary).file, env: programOf(binary).env, home });
  try {
    const app = await desk.launch();
    const uiPid = async () => Number(await desk.x('xdotool', ['getwindowpid', await app.windowId()]));
    const out = await body(app, uiPid);
    const pid = await uiPid();
    await app.close().catch(() => {});
    // A program that did not close in time must not meet the next one (one instance at a time).
    if (await readFile(`/proc/${pid}/stat`).catch(() => null)) process.kill(pid, 'SIGKILL');
    return out;
  } finally {
    await desk.stop();
  }
}

/** The reference phase: `polls` replayed bare from the sign-in form of a fresh start. */
function measureReference(binary, home, user, polls) {
  return withProgram(binary, home, async (app, uiPid) => {
    await pageOf(app).shows('login-form', 120_000);
    await app.exec('document.activeElement?.blur()'); // no caret blinking in the form
    await app.exec(REPLAY, CORE, await tokenOf(user), polls);
    await sleep(settle * 1000);
    return measure(app, await processesOf(await uiPid()), 'reference: the shown requests, bare');
  });
}

const core = await startCore();
const work = await mkdtemp(path.join(tmpdir(), 'velmora-idle-'));
const results = new Map(binaries.map((b) => [b, []]));
try {
  for (let r = 0; r < rounds; r++) {
    for (const binary of r % 2 ? [...binaries].reverse() : binaries) {
      const home = path.join(work, `home-${r}-${binaries.indexOf(binary)}`); // a fresh store each launch
      const user = await registerUser('idle benchmark password'); // its enrolment token is for one node
      const phases = await withProgram(binary, home, async (app, uiPid) => {
        const page = pageOf(app);
        await page.shows('login-form', 120_000); // a busy machine starts slowly
        await page.setUpNode(user, `Idle ${r}`, '246813');
        await page.shows('home-screen', 60_000);
        await app.exec(WATCH, CORE);
        await sleep(settle * 1000); // start-up's work and the first answers of every poll, then quiet
        const procs = await processesOf(await uiPid());
        await coreCall('DELETE', '/__test/requests');
        const shown = await measure(app, procs, 'shown');
        const polls = await loggedPolls(seconds * 1000);
        print(binary, shown);
        await app.minimize();
        await sleep(3_000);
        const minimised = await measure(app, procs, 'minimised');
        print(binary, minimised);
        // Shown again, locked: where a window left on screen ends up (the idle lock).
        await app.activate();
        await page.shows('unlock-form', 30_000);
        await sleep(3_000);
        const locked = await measure(app, procs, 'locked, shown');
        print(binary, locked);
        return { shown, minimised, locked, polls };
      });
      const { polls, ...measured } = phases;
      const reference = await measureReference(binary, `${home}-bare`, user, polls);
      print(binary, reference);
      results.get(binary).push({ ...measured, reference });
    }
  }
} finally {
  await core.stop();
  await rm(work, { recursive: true, force: true });
}
if (rounds > 1) {
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [binary, rows] of results) {
    const fig = (phase) => `${(median(rows.map((x) => x[phase].total)) / 600).toFixed(2)} %`;
    console.log(
      `${nameOf(binary)} median of ${rows.length}: shown ${fig('shown')} (its requests bare: ${fig('reference')}), ` +
        `minimised ${fig('minimised')}, locked and shown ${fig('locked')} of one core`,
    );
  }
}
console.log(`load now ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
