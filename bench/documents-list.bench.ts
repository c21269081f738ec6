// The stand-in core's document list with many documents: `npx tsx bench/documents-list.bench.ts [count] [KiB]`.
// Uploads `count` documents (default 1,000) of `KiB` KiB each (default 64), then prints the mean
// and best time of GET /api/documents/list over 20 requests, and the same with documents of 1 KiB,
// so that the cost's dependence on document sizes shows.

import { performance } from 'node:perf_hooks';
import { startCoreInProcess, TestUser } from '../core/testing';

const count = Number(process.argv[2] ?? 1000);
const kib = Number(process.argv[3] ?? 64);

async function measure(sizeKib: number) {
  const core = await startCoreInProcess();
  try {
    const user = await TestUser.register(core.url);
    const node = await user.enrol('bench');
    const bytes = new Uint8Array(sizeKib * 1024).fill(7);
    for (let i = 0; i < count; i += 1) await node.upload(`doc-${i}.bin`, bytes);
    const times: number[] = [];
    for (let i = 0; i < 20; i += 1) {
      const t0 = performance.now();
      const list = await user.http.ok('GET', '/api/documents/list');
      times.push(performance.now() - t0);
      if (list.documents.length !== count) throw new Error(`listed ${list.documents.length}`);
    }
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    console.log(`${count} documents of ${sizeKib} KiB: list mean ${mean.toFixed(1)} ms, best ${Math.min(...times).toFixed(1)} ms`);
  } finally {
    await core.stop();
  }
}

await measure(kib);
await measure(1);
