// Where the page's thread is held while a large envelope downloads, in the real window:
// `node --import tsx bench/vault-fetch.probe.mjs [MB] [mode ...]` (default 100 MB, every mode).
//
// A document of MB random bytes is stored by the stand-in core for the window's node and the
// documents screen is shown; then each mode runs while a timer notes every gap between its turns
// (the page's thread held):
// - idle: nothing for 15 s, the machine's own noise in the timer;
// - page-drop: the page fetches the envelope and reads the stream, dropping each piece;
// - page-post: the page fetches and moves each piece to a worker (the road before the worker fetch);
// - worker-drop: a worker fetches and reads the stream, the page does nothing;
// - worker-collect: a worker fetches and collects the body into one buffer of the announced length;
// - worker-whole, worker-blob, worker-xhr: a worker takes the body whole from the web view, as
//   arrayBuffer(), as a Blob read afterwards, or by XMLHttpRequest;
// - worker-byob: a worker reads the stream into its own buffer (where the web view allows it);
// - spin, spin-steps: a turning icon of the row's size fixed on the page for 15 s, turning smoothly
//   or in 12 steps; row-spin(-steps, -contain, -contain-steps): the same inside the document's row,
//   bare or in a box with `contain: strict`;
// - overlay-md, overlay-sm, overlay-none: a full-window dimmed overlay shown 5 times, with a
//   backdrop blur of 12 px, 4 px or none; overlay-panel(-flat): the 12 px one with the preview's
//   panel on it, with its large shadow or without; overlay-panel-sm/-none: with a 4 px blur or none;
// - upload: a 200 MB file picked from disk through the upload button, until its row shows;
// - app-open: the vault's own opening of the document (a click on its row, until the preview).
// First the same download is timed three times in Node, the core's own sending for reference.
// Printed per mode: pieces, time, the longest gap, the gaps over 50 ms (length@time after the
// start), the slowest read on the page, and the CPU time of the web process's main thread and of
// the whole process during the mode, which tells time the thread was busy from time in which the
// machine ran other work. With PERF=1 the main thread is recorded by perf into the system's
// temporary folder (vault-probe-MODE.perf).

import { spawn } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TestUser } from '../core/testing/index.ts';
import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { buildProgram, CORE, pageOf, startCore } from '../tests/desktop/road.mjs';
import { mainAndProcessCpuMs, webProcessPid } from './process-memory.mjs';

const args = process.argv.slice(2);
const mb = Number(args.find((a) => /^\d+$/.test(a)) ?? 100);
const ALL = ['idle', 'spin', 'spin-steps', 'row-spin', 'row-spin-steps', 'row-spin-contain', 'row-spin-contain-steps', 'overlay-md', 'overlay-sm', 'overlay-none', 'overlay-panel', 'overlay-panel-flat', 'overlay-panel-sm', 'overlay-panel-none', 'upload', 'page-drop', 'page-post', 'worker-drop', 'worker-collect', 'worker-whole', 'worker-xhr', 'worker-blob', 'worker-byob', 'app-open'];
const modes = args.filter((a) => ALL.includes(a));
const MB = 1024 * 1024;

// Runs in the worker: fetches the URL with the token and reads the body (kept or dropped).
const WORKER = `
onmessage = async (e) => {
  const { url, token, collect, how } = e.data;
  if (!url) return; // a piece sent by the page: dropped
  const t0 = performance.now();
  if (how === 'whole') {
    const reply = await fetch(url, { headers: { authorization: 'Bearer ' + token } });
    const size = (await reply.arrayBuffer()).byteLength;
    postMessage({ pieces: 1, size, biggest: size, ms: performance.now() - t0 });
    return;
  }
  if (how === 'blob') {
    const reply = await fetch(url, { headers: { authorization: 'Bearer ' + token } });
    const size = (await (await reply.blob()).arrayBuffer()).byteLength;
    postMessage({ pieces: 1, size, biggest: size, ms: performance.now() - t0 });
    return;
  }
  if (how === 'byob') {
    const reply = await fetch(url, { headers: { authorization: 'Bearer ' + token } });
    const length = Number(reply.headers.get('content-length')) || 0;
    let reader;
    try { reader = reply.body.getReader({ mode: 'byob' }); } catch (err) { postMessage({ error: 'no byob: ' + err }); return; }
    let out = new Uint8Array(length + 1);
    let size = 0, pieces = 0, biggest = 0;
    for (;;) {
      const { done, value } = await reader.read(new Uint8Array(out.buffer, size, out.length - size));
      if (done) break;
      out = new Uint8Array(value.buffer);
      pieces += 1; size += value.length; biggest = Math.max(biggest, value.length);
    }
    postMessage({ pieces, size, biggest, ms: performance.now() - t0 });
    return;
  }
  if (how === 'xhr') {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', url);
    xhr.responseType = 'arraybuffer';
    xhr.setRequestHeader('authorization', 'Bearer ' + token);
    xhr.onload = () => postMessage({ pieces: 1, size: xhr.response.byteLength, biggest: xhr.response.byteLength, ms: performance.now() - t0 });
    xhr.send();
    return;
  }
  const reply = await fetch(url, { headers: { authorization: 'Bearer ' + token } });
  const length = Number(reply.headers.get('content-length')) || 0;
  const out = collect ? new Uint8Array(length) : null;
  const reader = reply.body.getReader();
  let pieces = 0, size = 0, biggest = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pieces += 1;
    if (out) out.set(value, size);
    size += value.length;
    biggest = Math.max(biggest, value.length);
  }
  postMessage({ pieces, size, biggest, ms: performance.now() - t0 });
};`;

const core = await startCore();
const desk = await Desktop.start({ binary: buildProgram() });
try {
  const user = await TestUser.register(CORE, { password: 'probe password' });
  const app = await desk.launch();
  const page = pageOf(app);
  await page.setUpNode(user, 'Probe Desk', '481516');
  const nodeId = (await user.http.ok('GET', '/api/documents/share-targets')).targets[0].node_id;
  const bytes = new Uint8Array(mb * MB);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i * 2654435761) >>> 24;
  const form = new FormData();
  form.append('file', new Blob([bytes]), `probe-${mb}mb.bin`);
  const doc = await user.http.ok('POST', `/api/documents/encrypt-for-node?node_id=${nodeId}`, form);
  const id = doc.document?.id ?? doc.id;
  if (!id) throw new Error(`upload answered ${JSON.stringify(doc)}`);
  const url = `${CORE}/api/documents/${id}/download-vlenv`;
  // The same download in Node, for reference: the core's own sending.
  for (let round = 0; round < 3; round += 1) {
    const t0 = performance.now();
    const reply = await fetch(url, { headers: { authorization: `Bearer ${user.http.token}` } });
    const size = (await reply.arrayBuffer()).byteLength;
    console.log(`node: ${(size / MB).toFixed(0)} MB in ${(performance.now() - t0).toFixed(0)} ms`);
  }
  const web = await webProcessPid(desk.display);
  await app.exec('document.querySelector(\'[data-testid="sidebar"] nav button:nth-child(2)\').click()');
  await page.shows('vault-screen');
  const row = `[data-testid="doc-row"][data-doc-name="probe-${mb}mb.bin"]`;
  await waitFor(() => app.exec('return !!document.querySelector(arguments[0])', row), { timeout: 30000, what: 'the row' });

  for (const mode of modes.length ? modes : ALL) {
    const cpu0 = await mainAndProcessCpuMs(web);
    const perf = process.env.PERF === '1' ? spawn('perf', ['record', '-g', ...(process.env.PERF_ALL ? ['-p'] : ['-t']), String(web), '-o', path.join(tmpdir(), `vault-probe-${mode}.perf`)], { stdio: 'ignore' }) : null;
    await app.exec(
      `const [mode, url, token, code] = arguments;
       const w = { gaps: [], max: 0, reads: 0, slowRead: 0, done: null, started: performance.now() };
       window.__probe = w;
       let last = performance.now();
       const tick = () => {
         const now = performance.now();
         const gap = now - last;
         if (gap > w.max) w.max = gap;
         if (gap > 50) w.gaps.push(Math.round(gap) + '@' + Math.round(now - w.started));
         last = now;
         if (!w.done) setTimeout(tick, 0);
       };
       setTimeout(tick, 0);
       const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
       const finish = (info) => { w.done = { ...info, ms: performance.now() - w.started }; worker.terminate(); };
       if (mode === 'upload') {
         const started = performance.now();
         const seen = () => document.querySelector('[data-doc-name="probe-upload.bin"]')
           ? finish({ pieces: 0, size: 0, biggest: 0 }) : setTimeout(seen, 100);
         seen();
       } else if (mode === 'app-open') {
         new MutationObserver((_, obs) => {
           if (!document.querySelector('[data-testid="preview-modal"]')) return;
           obs.disconnect();
           finish({ pieces: 0, size: 0, biggest: 0 });
           document.querySelector('[data-testid="preview-close"]').click();
         }).observe(document.body, { childList: true, subtree: true });
         document.querySelector(arguments[4]).click();
       } else if (mode.startsWith('overlay')) {
         const blur = mode.endsWith('-sm') ? 'backdrop-blur-sm' : mode.endsWith('-none') ? '' : 'backdrop-blur-md';
         let shown = 0;
         const step = () => {
           const layer = document.createElement('div');
           layer.className = 'fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-6 ' + blur;
           if (mode.startsWith('overlay-panel')) {
             const panel = document.createElement('div');
             panel.className = 'flex h-[88vh] w-full max-w-5xl flex-col rounded-2xl border border-slate-700 bg-slate-900' + (mode.endsWith('-flat') ? '' : ' shadow-2xl');
             layer.append(panel);
           }
           document.body.append(layer);
           setTimeout(() => { layer.remove(); if (++shown < 5) setTimeout(step, 500); else finish({ pieces: 0, size: 0, biggest: 0 }); }, 1000);
         };
         step();
       } else if (mode.includes('spin')) {
         const icon = document.createElement('div');
         icon.className = 'animate-spin';
         icon.style.cssText = 'position:fixed;left:40px;top:300px;width:20px;height:20px;border:3px solid #38bdf8;border-top-color:transparent;border-radius:50%;' +
           (mode.endsWith('-steps') ? 'animation-timing-function:steps(12)' : '');
         if (mode.startsWith('row-spin')) {
           icon.style.position = 'static';
           const box = document.createElement('div');
           box.style.cssText = mode.includes('-contain') ? 'contain:strict;width:26px;height:26px' : '';
           box.append(icon);
           document.querySelector(arguments[4]).prepend(box);
         } else document.body.append(icon);
         setTimeout(() => { (icon.parentElement === document.body ? icon : icon.parentElement).remove(); finish({ pieces: 0, size: 0, biggest: 0 }); }, 15000);
       } else if (mode === 'idle') setTimeout(() => finish({ pieces: 0, size: 0, biggest: 0 }), 15000);
       else if (mode.startsWith('worker')) {
         worker.onmessage = (e) => finish(e.data);
         worker.postMessage({ url, token, collect: mode === 'worker-collect', how: mode.slice(7) });
       } else {
         (async () => {
           const reply = await fetch(url, { headers: { authorization: 'Bearer ' + token } });
           const reader = reply.body.getReader();
           let pieces = 0, size = 0, biggest = 0;
           for (;;) {
             const t = performance.now();
             const { done, value } = await reader.read();
             w.slowRead = Math.max(w.slowRead, performance.now() - t);
             if (done) break;
             pieces += 1; size += value.length; biggest = Math.max(biggest, value.length);
             if (mode === 'page-post') worker.postMessage(value, [value.buffer]);
           }
           finish({ pieces, size, biggest });
         })().catch((err) => finish({ error: String(err) }));
       }`,
      mode,
      url,
      user.http.token,
      WORKER,
      row,
    );
    if (mode === 'upload') {
      const inbox = path.join(desk.home, 'to-upload');
      await mkdir(inbox, { recursive: true });
      const file = path.join(inbox, 'probe-upload.bin');
      const big = Buffer.alloc(200 * MB);
      for (let i = 0; i < big.length; i += 4096) big[i] = i & 255;
      await writeFile(file, big);
      await app.type(await app.find('[data-testid="upload-input"]'), file);
    }
    await waitFor(() => app.exec('return !!window.__probe.done'), { timeout: 300000, interval: 250, what: mode });
    const w = await app.exec('return window.__probe');
    if (perf) {
      perf.kill('SIGINT');
      await new Promise((r) => perf.once('exit', r));
    }
    const cpu1 = await mainAndProcessCpuMs(web);
    const d = w.done;
    console.log(
      `${mode}: ${d.error ?? `${d.pieces} pieces (biggest ${(d.biggest / 1024).toFixed(0)} KB, ${(d.size / MB).toFixed(0)} MB)`} in ${d.ms.toFixed(0)} ms; ` +
        `longest gap ${w.max.toFixed(0)} ms; ${w.gaps.length} gaps over 50 ms [${w.gaps.slice(0, 40).join(' ')}]; slowest page read ${w.slowRead.toFixed(0)} ms; ` +
        `CPU: main thread ${cpu1[0] - cpu0[0]} ms, web process ${cpu1[1] - cpu0[1]} ms`,
    );
  }
} finally {
  await desk.stop();
  await core.stop();
}
