// The document vault in the real window: `node --import tsx bench/vault-open.bench.mjs [MB ...]`
// (default 10 and 100), after set-up, with Xvfb available.
//
// For each size: a document of random bytes encrypted by the stand-in core for the window's node
// is opened by a click on its row, VAULT_ROUNDS times (default 3) one after the other, as a user
// opens documents: each opening's memory must be given back, or taken up again by the next, while
// the web process still holds what the last one freed (see the README on its extension). Then,
// in the same minute, the raw time of crypto.subtle AES-256-GCM over a ciphertext of the same size
// in the same page, as many times, so that both see the same machine (after the openings: the
// reference's own memory would count in an opening's peak). Printed per round: the time from the
// click to the preview and its ratio against the raw time (the first decryption's, and that of its
// repeat on memory already in use), the longest stretch in which the page ran no timer (its main
// thread was held), the peak resident memory of the web process during the opening and its rise
// over the level before the first opening of that size, also as a multiple of the document's
// size (the goal: at most 4x, the same on the last round as on the first), the CPU time of the
// web process (and of its main thread), which tells the work done from time lost to other loads,
// and the steps of the opening (the page's marks, and as worker-… those of the crypto worker that
// downloads and opens a large document), each with the resident memory of the web process then;
// then the medians. Then (unless VAULT_UPLOAD=0) a 200 MB file is picked with the upload button
// and uploaded: time until its row shows, the longest main-thread block, the peak memory of the
// web process (and its rise, the goal: at most 2x the file) and of the core. Before each size's
// openings and before the upload the benchmark waits out the web process's hold of freed memory,
// so that the step before does not count.
// Finally the document list of the stand-in core with 1,000 documents: see
// bench/documents-list.bench.ts.

import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { loadavg } from 'node:os';
import path from 'node:path';
import { TestUser } from '../core/testing/index.ts';
import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { buildProgram, CORE, pageOf, startCore } from '../tests/desktop/road.mjs';
import { mainAndProcessCpuMs, webProcessPid } from './process-memory.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
const MB = 1024 * 1024;

/** The core's own node process: the tsx launcher's child, else the launcher itself. */
async function coreProcess(launcher) {
  const { readdir } = await import('node:fs/promises');
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
    if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === launcher) return Number(pid);
  }
  return launcher;
}
const resetPeak = (pid) => writeFile(`/proc/${pid}/clear_refs`, '5').catch(() => undefined);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ROUNDS = Number(process.env.VAULT_ROUNDS) || 3;
const UPLOAD = process.env.VAULT_UPLOAD !== '0';
const peakMb = async (pid) => Number(/VmHWM:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

/**
 * The resident memory of `pid`, read every 10 ms until stop(), which gives [epoch ms, MB] pairs:
 * the steps of an opening are printed with the memory the web process held at each.
 */
function residentTrace(pid) {
  const samples = [];
  let on = true;
  const done = (async () => {
    while (on) {
      const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
      const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1]);
      if (kb) samples.push([Date.now(), kb / 1024]);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  })();
  return { stop: async () => ((on = false), await done, samples) };
}
/** The largest sample within 25 ms of `at`, in whole MB. */
const residentAt = (samples, at) =>
  Math.max(...samples.filter(([t]) => Math.abs(t - at) <= 25).map(([, mb]) => mb), 0).toFixed(0);

const residentMb = async (pid) => Number(/VmRSS:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
/** A peak as its rise over the level before, in MB and as a multiple of the document's size. */
const overLevel = (peak, level, mb) => `+${(peak - level).toFixed(0)} MB over the level before, ${((peak - level) / mb).toFixed(1)}x the document`;
/**
 * Waits past the time the web process keeps memory freed (ten seconds: see the README on its
 * extension), so that what the previous step freed is no longer counted.
 */
const outwaitHold = () => new Promise((resolve) => setTimeout(resolve, 11_000));

const load = () => `load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`;
console.log(load());
const core = await startCore();
const desk = await Desktop.start({ binary: buildProgram() });
try {
  const user = await TestUser.register(CORE, { password: 'bench password' });
  const app = await desk.launch();
  const page = pageOf(app);
  await page.setUpNode(user, 'Bench Desk', '481516');
  await app.exec('document.querySelector(\'[data-testid="sidebar"] nav button:nth-child(2)\').click()');
  await page.shows('vault-screen');
  const nodeId = (await user.http.ok('GET', '/api/documents/share-targets')).targets[0].node_id;
  const web = await webProcessPid(desk.display);

  // A timer that notes the longest gap between its turns, and when the preview appears.
  await app.exec(`
    window.__bench = { maxGap: 0, maxGapEnd: 0, shownAt: 0, clickAt: 0, gaps: [] };
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      if (now - last > window.__bench.maxGap) Object.assign(window.__bench, { maxGap: now - last, maxGapEnd: now });
      if (now - last > 50) window.__bench.gaps.push([now - last, now]);
      last = now;
      setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    new MutationObserver(() => { if (!window.__bench.shownAt && document.querySelector('[data-testid="preview-modal"]')) window.__bench.shownAt = performance.now(); })
      .observe(document.body, { childList: true, subtree: true });
    document.addEventListener('click', () => { window.__bench.clickAt = performance.now(); }, true);`);

  /** Opens the document of `row` by a click; the time to the preview, its steps, memory and CPU. */
  async function openOnce(row, web) {
    await app.exec('performance.clearMarks(); Object.assign(window.__bench, { maxGap: 0, maxGapEnd: 0, shownAt: 0, clickAt: 0, gaps: [] })');
    if (web) await resetPeak(web);
    const cpu0 = web ? await mainAndProcessCpuMs(web) : [NaN, NaN];
    const trace = web ? residentTrace(web) : null;
    await app.click(await app.find(row));
    await waitFor(() => app.exec('return window.__bench.shownAt > 0'), { timeout: 120000, interval: 200, what: 'the preview' });
    const cpu1 = web ? await mainAndProcessCpuMs(web) : [NaN, NaN];
    const samples = await trace?.stop();
    const r = { ...(await app.exec('return window.__bench')), load: load() };
    // Each step of the opening at its time after the click; the longest block ended at "block".
    const marks = await app.exec(`const b = window.__bench;
      const marks = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('velmora-envelope:'))
        .map((m) => [m.name.slice(17), m.startTime]);
      marks.push(...b.gaps.map(([gap, end]) => ['(block ' + gap.toFixed(0) + ' ms ended)', end]), ['preview', b.shownAt]);
      marks.sort((x, y) => x[1] - y[1]);
      performance.clearMarks();
      return marks.map(([name, at]) => [name, at - b.clickAt, performance.timeOrigin + at]);`);
    const steps = marks.map(([name, after, at]) => `${name} ${after.toFixed(0)}${samples ? ` (${residentAt(samples, at)} MB)` : ''}`).join(', ');
    const peak = web ? await peakMb(web) : NaN;
    await app.exec('document.querySelector(\'[data-testid="preview-close"]\').click()');
    // The next opening starts once this preview is gone and the page has drawn without it, as a
    // user's next click would: what it still held must not count in the next one's peak.
    await app.execAsync(`const done = arguments[arguments.length - 1];
      const gone = () => !document.querySelector('[data-testid="preview-modal"]');
      const frames = (n) => (n ? requestAnimationFrame(() => frames(n - 1)) : gone() ? done() : requestAnimationFrame(() => frames(2)));
      frames(2);`);
    return { open: r.shownAt - r.clickAt, r, peak, steps, cpu: { main: cpu1[0] - cpu0[0], all: cpu1[1] - cpu0[1] } };
  }

  /**
   * crypto.subtle AES-256-GCM decryption, alone, of a ciphertext the size of `bytes` bytes' base64:
   * the first decryption's ms, and the fastest of two more. The first one's output may land in
   * memory the process has not used yet, whose first touch can cost several times the decryption
   * itself, so that figure swings between rounds; the repeats show the decryption on memory in use.
   */
  const rawSubtleMs = (bytes) =>
    app.execAsync(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const len = Math.ceil(arguments[0] / 3) * 4 + 16;
         const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
         const iv = crypto.getRandomValues(new Uint8Array(12));
         const clear = new Uint8Array(len - 16);
         const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, clear);
         // Each buffer is freed at once: what a reference leaves must not count in an opening.
         clear.buffer.transfer?.(0);
         const times = [];
         for (let i = 0; i < 3; i += 1) {
           const t0 = performance.now();
           const opened = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, sealed);
           times.push(performance.now() - t0);
           opened.transfer?.(0);
         }
         sealed.transfer?.(0);
         done([times[0], Math.min(times[1], times[2])]);
       })();`,
      bytes,
    );

  for (const mb of sizes.length ? sizes : [10, 100]) {
    const name = `bench-${mb}mb.bin`;
    const bytes = new Uint8Array(mb * MB);
    for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i * 2654435761) >>> 24;
    const form = new FormData();
    form.append('file', new Blob([bytes]), name);
    await user.http.request('POST', `/api/documents/encrypt-for-node?node_id=${nodeId}`, form);
    const row = `[data-testid="doc-row"][data-doc-name="${name}"]`;
    await waitFor(() => app.exec('return !!document.querySelector(arguments[0])', row), { timeout: 30000, what: name });
    // The openings follow each other as a user's do: each one's memory must be given back, or
    // taken up again by the next, while the web process still holds what the last one freed.
    await outwaitHold();
    const level = web ? await residentMb(web) : NaN;
    const rounds = [];
    for (let round = 0; round < ROUNDS; round += 1) rounds.push(await openOnce(row, web));
    // The references after the openings (their memory would count in an opening's peak), in the
    // same minute, so that both see the same machine.
    const refs = [];
    for (let round = 0; round < ROUNDS; round += 1) refs.push(await rawSubtleMs(bytes.length));
    const subtleMs = median(refs.map((x) => x[0]));
    const warmMs = median(refs.map((x) => x[1]));
    rounds.forEach(({ open, r, peak, cpu, steps }, round) => {
      console.log(
        `open ${mb} MB, round ${round + 1}: click to preview ${open.toFixed(0)} ms (${(open / subtleMs).toFixed(1)}x raw subtle, ` +
          `${(open / warmMs).toFixed(1)}x its repeat on memory in use), longest main-thread block ${r.maxGap.toFixed(0)} ms, ` +
          `web process peak ${peak.toFixed(0)} MB: ${overLevel(peak, level, mb)}, CPU of the web process ${cpu.all} ms ` +
          `(main thread ${cpu.main} ms); ${r.load}\n  steps (ms after the click): ${steps}`,
      );
    });
    const open = median(rounds.map((x) => x.open));
    console.log(
      `open ${mb} MB, median of ${rounds.length}: click to preview ${open.toFixed(0)} ms, raw subtle ${subtleMs.toFixed(0)} ms ` +
        `(each round's first: ${refs.map((x) => x[0].toFixed(0)).join(', ')}), ratio ${(open / subtleMs).toFixed(1)}x ` +
        `(${(open / warmMs).toFixed(1)}x the repeat on memory in use, ${warmMs.toFixed(0)} ms), longest main-thread block ` +
        `${Math.max(...rounds.map((x) => x.r.maxGap)).toFixed(0)} ms; web process ${level.toFixed(0)} MB before the first opening, ` +
        `highest peak ${overLevel(Math.max(...rounds.map((x) => x.peak)), level, mb)}, last round's peak ${overLevel(rounds.at(-1).peak, level, mb)}; ${load()}`,
    );
  }

  // Upload of 200 MB dropped on the screen (skipped with VAULT_UPLOAD=0).
  if (UPLOAD) {
    await outwaitHold();
    const level = web ? await residentMb(web) : NaN;
    if (web) await resetPeak(web);
    const corePid = await coreProcess(core.pid);
    await resetPeak(corePid);
    // Picked from disk, as a user's file is (a file built in the page's memory for a drop would be
    // copied by the web view on the way, which no real drop does).
    const inbox = path.join(desk.home, 'to-upload');
    await mkdir(inbox, { recursive: true });
    const file = path.join(inbox, 'bench-200mb.bin');
    const big = Buffer.alloc(200 * MB);
    for (let i = 0; i < big.length; i += 4096) big[i] = i & 255;
    await writeFile(file, big);
    await app.exec(
      `Object.assign(window.__bench, { uploadAt: performance.now(), maxGap: 0, maxGapEnd: 0, gaps: [] });
       performance.clearMarks();`,
    );
    await app.type(await app.find('[data-testid="upload-input"]'), file);
    await waitFor(() => app.exec('return !!document.querySelector(\'[data-doc-name="bench-200mb.bin"]\')'), {
      timeout: 600000,
      interval: 250,
      what: 'the 200 MB upload',
    });
    const t = await app.exec('return performance.now() - window.__bench.uploadAt');
    const uploadGap = await app.exec('return window.__bench.maxGap');
    const corePeak = await peakMb(corePid).catch(() => NaN);
    console.log(`upload 200 MB: ${(t / 1000).toFixed(1)} s until listed (longest main-thread block ${uploadGap.toFixed(0)} ms); web process peak ${web ? `${(await peakMb(web)).toFixed(0)} MB: ${overLevel(await peakMb(web), level, 200)}` : '?'}, core peak ${corePeak.toFixed(0)} MB; ${load()}`);
  }
} finally {
  await desk.stop();
  await core.stop();
}
