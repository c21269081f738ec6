// The stand-in core with a large document, run in Node: `npx tsx bench/core-upload.bench.ts [MB]`
// (default 200). Starts the core as its own process, uploads a file of that size as the page does
// (one multipart body) and prints the core's peak resident memory during the upload against its
// memory at rest just before (the reference, same run), the upload's time, and the time until the
// envelope has been received whole. Goal: peak under 600 MB for 200 MB.

import { spawn } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { loadavg } from 'node:os';
import path from 'node:path';
import { accountsWithNodes } from '../core/testing';

const mb = Number(process.argv[2]) || 200;
const root = process.env.VELMORA_CORE_ROOT ?? path.resolve(import.meta.dirname, '..');
const load = () => `load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`;
const status = async (pid: number, field: string) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(await readFile(`/proc/${pid}/status`, 'utf8'))![1]) / 1024;

const port = await new Promise<number>((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => {
    const p = (s.address() as { port: number }).port;
    s.close(() => resolve(p));
  });
});
// Node itself, not the tsx launcher, so that the figures are the core's own.
const child = spawn(process.execPath, ['--import', 'tsx', 'core/src/main.ts', '--test', '--port', String(port)], { cwd: root, stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise<void>((resolve) => child.stdout!.on('data', (b) => /listening on/.test(String(b)) && resolve()));
const url = `http://127.0.0.1:${port}`;
try {
  console.log(load());
  const { nodes: [node] } = await accountsWithNodes(url, ['bench-upload'], []);
  const bytes = new Uint8Array(mb * 1024 * 1024);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i * 2654435761) >>> 24;
  const rest = await status(child.pid!, 'VmRSS');
  await writeFile(`/proc/${child.pid}/clear_refs`, '5');
  let t0 = performance.now();
  const doc = await node.upload('bench.bin', bytes);
  const upload = performance.now() - t0;
  const peak = await status(child.pid!, 'VmHWM');
  t0 = performance.now();
  const res = await fetch(`${url}/api/documents/${doc.id}/download-vlenv`, { headers: { authorization: `Bearer ${node.http.token}` } });
  let received = 0;
  for await (const chunk of res.body!) received += (chunk as Uint8Array).length;
  const download = performance.now() - t0;
  console.log(
    `upload ${mb} MB: core peak ${peak.toFixed(0)} MB (at rest before: ${rest.toFixed(0)} MB, ${(peak - rest).toFixed(0)} MB more), ` +
      `${(upload / 1000).toFixed(1)} s; envelope of ${(received / 1024 / 1024).toFixed(0)} MB received in ${(download / 1000).toFixed(1)} s; ${load()}`,
  );
} finally {
  child.kill('SIGTERM');
}
