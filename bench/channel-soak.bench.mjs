// Soak benchmark of the command channel: the real program, signed in and enrolled against the
// stand-in core (its heartbeat running), answers one command every 50 ms for a long time; the
// page reads its key record each time and compares it with the first read. Prints the resident
// memory of the program and of its web process at the start, every few minutes and at the end,
// with the number of commands answered and of answers that differed or failed.
//   node bench/channel-soak.bench.mjs [minutes=30] [interval-ms=50]   (after scripts/setup.sh)
// The program is built with the core's address baked in, as for the desktop end-to-end test.

import path from 'node:path';

import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { buildProgram, coreCall, pageOf, registerUser, startCore } from '../tests/desktop/road.mjs';
import { mib, programMemory } from './process-memory.mjs';

const minutes = Number(process.argv[2] ?? 30);
const intervalMs = Number(process.argv[3] ?? 50);
const REPORT_EVERY_MS = 5 * 60 * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const heartbeats = async () =>
  (await coreCall('GET', '/__test/requests')).requests.filter((r) => r.path === '/api/node-enrollment/heartbeat' && r.status === 200).length;

const binary = process.env.BINARY ? path.resolve(process.env.BINARY) : buildProgram();
const core = await startCore();
const desk = await Desktop.start({ binary });
let failed = false;
try {
  const user = await registerUser('channel soak password');
  const app = await desk.launch();
  const page = pageOf(app);
  await page.login(user);
  await page.enrol(user, 'Channel Soak');
  await page.setPin('592046');
  const pid = Number(await desk.x('xdotool', ['getwindowpid', await app.windowId()]));

  // The page's own loop: one key-record read every interval, each answer compared whole.
  await app.execAsync(
    `const done = arguments[arguments.length - 1];
     const shell = window.__VELMORA_SHELL__;
     const soak = (window.__soak = { sent: 0, answered: 0, wrong: 0, errors: [], size: 0 });
     shell.invoke('secure_store_get', { key: 'pqc_keys' }).then((first) => {
       soak.size = first.length;
       soak.timer = setInterval(() => {
         soak.sent++;
         shell.invoke('secure_store_get', { key: 'pqc_keys' }).then(
           (v) => { soak.answered++; if (v !== first) soak.wrong++; },
           (e) => { soak.answered++; if (soak.errors.length < 5) soak.errors.push(String(e)); });
       }, arguments[0]);
       done(null);
     }, (e) => done(String(e)));`,
    intervalMs,
  );
  const counts = () => app.exec('const s = window.__soak; return { sent: s.sent, answered: s.answered, wrong: s.wrong, errors: s.errors, size: s.size }');
  const started = Date.now();
  const beatsAtStart = await heartbeats();
  const first = await programMemory(desk, pid);
  console.log(`start: key record ${(await counts()).size} characters; RSS program ${mib(first.app)}, web process ${mib(first.web)}, network process ${mib(first.network)}`);

  const end = started + minutes * 60 * 1000;
  let nextReport = started + REPORT_EVERY_MS;
  while (Date.now() < end) {
    await sleep(Math.min(10000, end - Date.now()));
    if (Date.now() >= nextReport || Date.now() >= end) {
      nextReport += REPORT_EVERY_MS;
      const c = await counts();
      const m = await programMemory(desk, pid);
      console.log(
        `${((Date.now() - started) / 60000).toFixed(1)} min: ${c.answered}/${c.sent} answered, ${c.wrong} differed, ` +
          `${c.errors.length} failed; RSS program ${mib(m.app)}, web process ${mib(m.web)}, network process ${mib(m.network)}`,
      );
    }
  }
  await app.exec('clearInterval(window.__soak.timer); return null');
  const c = await waitFor(async () => {
    const now = await counts();
    return now.answered === now.sent ? now : null;
  }, { what: 'the last answers', timeout: 30000 });
  const last = await programMemory(desk, pid);
  const beats = (await heartbeats()) - beatsAtStart;
  console.log(
    `end after ${((Date.now() - started) / 60000).toFixed(1)} min: ${c.sent} commands every ${intervalMs} ms, ${c.answered} answered, ` +
      `${c.wrong} differed, ${c.errors.length} failed${c.errors.length ? ` (${c.errors.join('; ')})` : ''}; ${beats} heartbeats accepted by the core meanwhile`,
  );
  console.log(
    `RSS program ${mib(first.app)} -> ${mib(last.app)}, web process ${mib(first.web)} -> ${mib(last.web)}, ` +
      `network process ${mib(first.network)} -> ${mib(last.network)}`,
  );
  failed = c.wrong > 0 || c.errors.length > 0;
  console.log(`program exit status ${await app.close()}`);
} finally {
  await desk.stop();
  await core.stop();
}
if (failed) process.exitCode = 1;
