// How fast the real web view (WebKitGTK) receives a large reply from loopback, and which of its
// threads and processes spend the time:
// `node --import tsx bench/vault-receive.probe.mjs [MB] [mode[?variant] ...]` (default 18 MB, the
// envelope of a 10 MB document).
//
// A small server on loopback (not the core) sends MB of base64 text in a JSON text, as the core
// sends an envelope, with variants of the reply chosen by the mode's query: `ct=NAME` (octet,
// text, jsonbare, vnd, none, or a type itself, instead of application/json; charset=utf-8),
// `chunked=1` (no Content-Length), `write=BYTES` (the size of each write), `pace=MS` (a pause after
// each write), `gzip=1` (compressed), `close=1` (Connection: close), `cc=VALUE` (a Cache-Control
// header), `etag=1` (an ETag, which has the web view keep the reply in its disk cache unless
// Cache-Control says no-store). Modes, each in the page or (prefix `w-`) in a worker: `fetch-ab` (fetch +
// arrayBuffer), `fetch-read` (fetch + body reader; the arrival of the first pieces is printed),
// `xhr-ab`, `xhr-blob`, `fetch-blob`, `ranges-N` (N ranged requests at once), `chunks-KB`
// (ranged requests of KB each, two at a time; `chunks-KBxN`: N at a time; a final `d`: each
// part decoded from base64 as it comes), `drop-KB` (ranged requests of KB each, two asked for
// ahead, each piece read and freed at once; `drop-0`: one request), `ws` (the same bytes
// as one WebSocket message). Each mode runs ROUNDS times (default 2), each after the web
// process's hold of freed memory has passed. Printed per mode: the time, the pieces, the web
// process's peak memory over its level before, and the CPU time of each thread (by name) of the
// web and network processes during it. With PERF=1 both processes are recorded by perf during each mode (files in the system's
// temporary folder, vault-receive-PROCESS-MODE.perf).
// E.g. `... 18 fetch-read 'fetch-read?ct=octet' w-fetch-ab ranges-4 ws`.

import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import { spawn } from 'node:child_process';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { Desktop } from '../tests/desktop/driver.mjs';
import { buildProgram } from '../tests/desktop/road.mjs';
import { webProcessPid } from './process-memory.mjs';

const args = process.argv.slice(2);
const mb = Number(args.find((a) => /^\d+$/.test(a)) ?? 18);
const modes = args.filter((a) => !/^\d+$/.test(a));
const ROUNDS = Number(process.env.ROUNDS) || 2;
const load = () => `load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`;

// The body: {"head":...,"ciphertext":"<base64>","tail":...} of about MB megabytes.
const ALPHA = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const textLength = mb * 1024 * 1024;
const body = Buffer.alloc(textLength + 64);
let at = body.write('{"version":1,"content_encryption":{"ciphertext":"');
const noise = randomBytes(textLength);
for (let i = 0; i < textLength; i += 1) body[at++] = ALPHA.charCodeAt(noise[i] & 63);
at += body.write('"},"metadata":{}}', at);
const payload = body.subarray(0, at);
const gz = gzipSync(payload, { level: 1 });

// Content types by short name (any other value is sent as it is).
const TYPES = { json: 'application/json; charset=utf-8', octet: 'application/octet-stream', text: 'text/plain', jsonbare: 'application/json', vnd: 'application/vnd.velmora.envelope+json' };

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const q = Object.fromEntries(url.searchParams);
  const cors = {
    'access-control-allow-origin': req.headers.origin ?? '*',
    'access-control-expose-headers': 'Content-Type, Content-Length, Content-Range',
    'access-control-allow-headers': 'Authorization, Range',
    'access-control-allow-methods': 'GET',
    vary: 'Origin',
  };
  if (req.method === 'OPTIONS') {
    res.writeHead(204, cors);
    res.end();
    return;
  }
  let data = q.gzip === '1' ? gz : payload;
  let status = 200;
  const headers = { ...cors };
  if (q.ct !== 'none') headers['content-type'] = TYPES[q.ct ?? 'json'] ?? q.ct;
  if (q.gzip === '1') headers['content-encoding'] = 'gzip';
  if (q.close === '1') headers.connection = 'close';
  if (q.cc) headers['cache-control'] = q.cc;
  if (q.etag === '1') headers.etag = '"probe"';
  const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
  if (range) {
    const [from, to] = [Number(range[1]), Math.min(Number(range[2]), data.length - 1)];
    headers['content-range'] = `bytes ${from}-${to}/${data.length}`;
    data = data.subarray(from, to + 1);
    status = 206;
  }
  if (q.chunked !== '1') headers['content-length'] = String(data.length);
  res.writeHead(status, headers);
  const write = Number(q.write) || 4 * 1024 * 1024;
  let off = 0;
  const pace = Number(q.pace) || 0;
  const pump = () => {
    while (off < data.length) {
      const ok = res.write(data.subarray(off, off + write));
      off += write;
      if (pace) return void setTimeout(pump, pace);
      if (!ok) return void res.once('drain', pump);
    }
    res.end();
  };
  pump();
});
// A bare WebSocket endpoint: sends the payload as one binary message, then closes.
server.on('upgrade', (req, socket) => {
  const accept = createHash('sha1').update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const head = Buffer.alloc(10);
  head[0] = 0x82;
  head[1] = 127;
  head.writeBigUInt64BE(BigInt(payload.length), 2);
  socket.write(head);
  socket.write(payload);
  socket.on('data', () => undefined);
  socket.on('error', () => undefined);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

/** A memory figure of /proc/PID/status in MB. */
const rss = async (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(await readFile(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

/** CPU ms per thread name of a process. */
async function threadCpu(pid) {
  const out = {};
  for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const stat = await readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8').catch(() => '');
    if (!stat) continue;
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/\d+$/, '#');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    out[name] = (out[name] ?? 0) + (Number(f[11]) + Number(f[12])) * 10;
  }
  return out;
}
const diff = (a, b) =>
  Object.entries(b)
    .map(([k, v]) => [k, v - (a[k] ?? 0)])
    .filter(([, v]) => v >= 20)
    .sort((x, y) => y[1] - x[1])
    .map(([k, v]) => `${k} ${v}`)
    .join(', ');

// Runs in the page or in a worker: receives `url` by `how`, answers { ms, pieces, size }.
const RECEIVE = `async function receive({ url, how }) {
  const t0 = performance.now();
  const headers = { authorization: 'Bearer probe' };
  if (how === 'fetch-ab') {
    const r = await fetch(url, { headers });
    const size = (await r.arrayBuffer()).byteLength;
    return { ms: performance.now() - t0, pieces: 1, size };
  }
  if (how === 'fetch-blob') {
    const r = await fetch(url, { headers });
    const b = await r.blob();
    const t1 = performance.now();
    const size = (await b.arrayBuffer()).byteLength;
    return { ms: performance.now() - t0, pieces: 1, size, blobMs: t1 - t0 };
  }
  if (how === 'fetch-read') {
    const r = await fetch(url, { headers });
    const reader = r.body.getReader();
    let pieces = 0, size = 0, biggest = 0;
    const first = performance.now() - t0;
    const times = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pieces += 1; size += value.length; biggest = Math.max(biggest, value.length);
      if (times.length < 12) times.push(Math.round(performance.now() - t0) + ':' + Math.round(value.length / 1024));
    }
    return { ms: performance.now() - t0, pieces, size, biggest, times: 'head ' + Math.round(first) + ' ms, pieces (ms:KB) ' + times.join(' ') };
  }
  if (how.startsWith('xhr')) {
    return await new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', url);
      x.responseType = how === 'xhr-blob' ? 'blob' : 'arraybuffer';
      x.setRequestHeader('authorization', 'Bearer probe');
      let pieces = 0;
      x.onprogress = () => { pieces += 1; };
      x.onload = () => resolve({ ms: performance.now() - t0, pieces, size: x.response.byteLength ?? x.response.size });
      x.onerror = () => resolve({ error: 'xhr failed' });
      x.send();
    });
  }
  if (how.startsWith('ranges-')) {
    const n = Number(how.slice(7));
    const head = await fetch(url, { headers: { ...headers, range: 'bytes=0-0' } });
    const total = Number(/\\/(\\d+)/.exec(head.headers.get('content-range') ?? '')?.[1]);
    if (!total) return { error: 'no content-range: ' + head.status + ' ' + [...head.headers].join(';') };
    await head.arrayBuffer();
    const part = Math.ceil(total / n);
    const out = new Uint8Array(total);
    await Promise.all(Array.from({ length: n }, async (_, i) => {
      const from = i * part, to = Math.min(total, from + part) - 1;
      const r = await fetch(url, { headers: { ...headers, range: 'bytes=' + from + '-' + to } });
      out.set(new Uint8Array(await r.arrayBuffer()), from);
    }));
    return { ms: performance.now() - t0, pieces: n, size: total };
  }
  if (how.startsWith('chunks-')) {
    // Ranged requests of KB each, two at a time (or N at a time for chunks-KBxN).
    const [kb, inFlight = 2] = how.slice(7).replace(/d$/, '').split('x').map(Number);
    const decode = how.endsWith('d');
    const part = kb * 1024;
    const sealed = new Uint8Array(part);
    const first = await fetch(url, { headers: { ...headers, range: 'bytes=0-' + (part - 1) } });
    const total = Number(/\\/(\\d+)/.exec(first.headers.get('content-range') ?? '')?.[1]);
    if (!total) return { error: 'no content-range' };
    const out = new Uint8Array(total);
    out.set(new Uint8Array(await first.arrayBuffer()));
    let next = part, pieces = 1;
    const one = async () => {
      while (next < total) {
        const from = next;
        next += part;
        const r = await fetch(url, { headers: { ...headers, range: 'bytes=' + from + '-' + (Math.min(total, from + part) - 1) } });
        const bytes = new Uint8Array(await r.arrayBuffer());
        out.set(bytes, from);
        // With "d" (chunks-KBxNd), each part inside the content is decoded as it comes, as the page does.
        if (decode && from + part < total) sealed.subarray(0, (bytes.length / 4) * 3).setFromBase64(new TextDecoder().decode(bytes.subarray(0, bytes.length - (bytes.length % 4))));
        pieces += 1;
      }
    };
    await Promise.all(Array.from({ length: inFlight }, one));
    return { ms: performance.now() - t0, pieces, size: total };
  }
  if (how.startsWith('drop-')) {
    // Read and let go: ranged parts of KB (two ahead), or one request with KB 0; each piece freed at once.
    const kb = Number(how.slice(5));
    const free = (v) => { try { v.buffer.transfer(0); } catch {} };
    const drain = async (r) => { const reader = r.body.getReader(); let n = 0, size = 0; for (;;) { const { done, value } = await reader.read(); if (done) return [n, size]; n += 1; size += value.length; free(value); } };
    if (!kb) { const [pieces, size] = await drain(await fetch(url, { headers })); return { ms: performance.now() - t0, pieces, size }; }
    const part = kb * 1024;
    const get = (from, to) => fetch(url, { headers: { ...headers, range: 'bytes=' + from + '-' + to } });
    const first = await get(0, part - 1);
    const total = Number(/\\/(\\d+)/.exec(first.headers.get('content-range') ?? '')?.[1]);
    const pending = [];
    let next = part, pieces = 0, size = 0;
    const ask = () => { pending.push(get(next, Math.min(total, next + part) - 1)); next += part; };
    while (pending.length < 2 && next < total) ask();
    let [n, s] = await drain(first); pieces += n; size += s;
    while (pending.length) { const r = await pending.shift(); if (next < total) ask(); [n, s] = await drain(r); pieces += n; size += s; }
    return { ms: performance.now() - t0, pieces, size };
  }
  if (how === 'ws') {
    return await new Promise((resolve) => {
      const ws = new WebSocket(url.replace(/^http/, 'ws'));
      ws.binaryType = 'arraybuffer';
      ws.onmessage = (e) => { resolve({ ms: performance.now() - t0, pieces: 1, size: e.data.byteLength }); ws.close(); };
      ws.onerror = () => resolve({ error: 'ws failed' });
    });
  }
  return { error: 'unknown ' + how };
}`;

const desk = await Desktop.start({ binary: buildProgram() });
try {
  const app = await desk.launch();
  const web = await webProcessPid(desk.display);
  const netOut = await desk.x('pgrep', ['-f', 'WebKitNetworkProcess']).catch(() => '');
  // The network process of this program: the one whose environment names our display.
  let net = null;
  for (const pid of netOut.split('\n').filter(Boolean).map(Number)) {
    const env = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
    if (env.split('\0').includes(`DISPLAY=${desk.display}`)) net = pid;
  }
  console.log(`${load()}; web process ${web}, network process ${net}; body ${(payload.length / 1048576).toFixed(1)} MB (gzip ${(gz.length / 1048576).toFixed(1)} MB)`);
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const spec of modes) {
      const [mode, query = ''] = spec.split('?');
      const inWorker = mode.startsWith('w-');
      const how = inWorker ? mode.slice(2) : mode;
      const url = `${base}/body?${query}`;
      // With PERF=1 both processes are recorded by perf into the system's temporary folder.
      const perf = process.env.PERF === '1'
        ? [['web', web], ['net', net]].map(([name, pid]) => {
            const file = path.join(tmpdir(), `vault-receive-${name}-${spec.replace(/[^a-z0-9-]+/gi, '_')}.perf`);
            return spawn('perf', ['record', '-g', '-p', String(pid), '-o', file], { stdio: 'ignore' });
          })
        : [];
      if (perf.length) await new Promise((r) => setTimeout(r, 500));
      await new Promise((r) => setTimeout(r, 11_000));
      const level = await rss(web, 'VmRSS');
      await writeFile(`/proc/${web}/clear_refs`, '5').catch(() => undefined);
      const [w0, n0] = [await threadCpu(web), net ? await threadCpu(net) : {}];
      const result = await app.execAsync(
        `const done = arguments[arguments.length - 1];
         const [code, job, inWorker] = arguments;
         if (!inWorker) {
           (0, eval)('(' + code + ')')(job).then(done, (e) => done({ error: String(e) }));
         } else {
           const src = code + '\\nonmessage = (e) => receive(e.data).then(postMessage, (err) => postMessage({ error: String(err) }));';
           const w = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
           w.onmessage = (e) => { done(e.data); w.terminate(); };
           w.postMessage(job);
         }`,
        RECEIVE,
        { url, how },
        inWorker,
      );
      const [w1, n1] = [await threadCpu(web), net ? await threadCpu(net) : {}];
      const memory = `web process peak +${((await rss(web, 'VmHWM')) - level).toFixed(0)} MB over ${level.toFixed(0)} MB`;
      for (const p of perf) {
        p.kill('SIGINT');
        await new Promise((r) => p.once('exit', r));
      }
      const r = result ?? {};
      console.log(
        `${spec}: ${r.error ?? `${(r.size / 1048576).toFixed(1)} MB in ${r.ms.toFixed(0)} ms (${((r.size / 1048576) / (r.ms / 1000)).toFixed(0)} MB/s), ${r.pieces} pieces${r.biggest ? ` (biggest ${(r.biggest / 1024).toFixed(0)} KB)` : ''}${r.blobMs ? `, blob after ${r.blobMs.toFixed(0)} ms` : ''}${r.times ? `; ${r.times}` : ''}`}; ${memory}; ${load()}\n` +
          `   web: ${diff(w0, w1)}\n   net: ${diff(n0, n1)}`,
      );
    }
  }
} finally {
  await desk.stop();
  server.close();
}
