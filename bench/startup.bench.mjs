// Start-up benchmark of the real program under a private Xvfb display: time from process
// start to the page's first paint, and the memory of all the program's processes (the program
// and every WebKit process under it) once the page has loaded. Memory is read from each
// process's page maps (/proc/PID/smaps_rollup): "unique" is the pages no other process maps
// (Private_Clean + Private_Dirty), "proportional" adds each shared page split among its sharers
// (Pss). Summed RSS would count a page that several processes share once per process.
// Prints one line per run and the medians.
//   node bench/startup.bench.mjs [runs]      (after scripts/setup.sh; BINARY overrides the program)

import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { programPageMaps } from './process-memory.mjs';

const runs = Number(process.argv[2] ?? 5);
const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);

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
    const row = { firstPaintMs: Math.round(paint.at - startedMs), paint: paint.kind, ...(await programPageMaps(pid)) };
    rows.push(row);
    console.log(
      `run ${i + 1}: first paint ${row.firstPaintMs} ms (${row.paint}); ${row.processes} processes: ` +
        `unique ${mib(row.unique)} MiB (web process ${mib(row.web)} MiB), proportional ${mib(row.proportional)} MiB, ` +
        `summed RSS ${mib(row.rss)} MiB`,
    );
    await app.close();
  }
} finally {
  await bench.stop();
}
const m = (k) => median(rows.map((r) => r[k]));
console.log(
  `median of ${rows.length}: first paint ${m('firstPaintMs')} ms; unique ${mib(m('unique'))} MiB ` +
    `(web process ${mib(m('web'))} MiB), proportional ${mib(m('proportional'))} MiB, summed RSS ${mib(m('rss'))} MiB`,
);
