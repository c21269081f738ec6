// Start-up benchmark of the real program under a private Xvfb display: time from process
// start to the page's first render, and resident memory of the program and its WebKit
// processes once the page has loaded. Prints one line per run and the medians.
//   node bench/startup.bench.mjs [runs]      (after scripts/setup.sh; BINARY overrides the program)

import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { programMemory } from './process-memory.mjs';

const runs = Number(process.argv[2] ?? 5);
const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const startFile = path.join(await mkdtemp(path.join(tmpdir(), 'velmora-bench-')), 'start-ns');
const bench = await Desktop.start({ binary, env: { VELMORA_START_FILE: startFile } });
const rows = [];
try {
  for (let i = 0; i < runs; i++) {
    const app = await bench.launch();
    const startedMs = Number(BigInt((await readFile(startFile, 'utf8')).trim()) / 1000000n);
    const paint = await waitFor(
      () =>
        app.exec(`const p = performance.getEntriesByType('paint');
          const fcp = p.find((e) => e.name === 'first-contentful-paint') ?? p[0];
          return fcp && document.getElementById('root').childElementCount > 0
            ? { at: performance.timeOrigin + fcp.startTime, kind: fcp.name } : null`),
      { what: 'the first paint' },
    );
    await new Promise((r) => setTimeout(r, 1500));
    const pid = Number(await bench.x('xdotool', ['getwindowpid', await app.windowId()]));
    const rss = await programMemory(bench, pid);
    const row = { firstRenderMs: Math.round(paint.at - startedMs), paint: paint.kind, ...rss };
    rows.push(row);
    console.log(
      `run ${i + 1}: first render ${row.firstRenderMs} ms (${row.paint}); RSS program ${(rss.app / 1024).toFixed(1)} MiB, ` +
        `web process ${((rss.web ?? 0) / 1024).toFixed(1)} MiB, network process ${((rss.network ?? 0) / 1024).toFixed(1)} MiB`,
    );
    await app.close();
  }
} finally {
  await bench.stop();
}
const m = (k) => median(rows.map((r) => r[k] ?? 0));
console.log(
  `median of ${rows.length}: first render ${m('firstRenderMs')} ms; RSS program ${(m('app') / 1024).toFixed(1)} MiB, ` +
    `web process ${(m('web') / 1024).toFixed(1)} MiB, network process ${(m('network') / 1024).toFixed(1)} MiB, ` +
    `total ${((m('app') + m('web') + m('network')) / 1024).toFixed(1)} MiB`,
);
