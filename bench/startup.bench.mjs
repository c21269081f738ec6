// Start-up benchmark of the real program under a private Xvfb display: time from process
// start to the page's first paint, and the memory of all the program's processes (the program
// and every WebKit process under it) once the page has loaded. Memory is read from each
// process's page maps (/proc/PID/smaps_rollup): "unique" is the pages no other process maps
// (Private_Clean + Private_Dirty), "proportional" adds each shared page split among its sharers
// (Pss). Summed RSS would count a page that several processes share once per process.
// Prints one line per run and the medians.
//   node bench/startup.bench.mjs [runs]      (after scripts/setup.sh; BINARY overrides the program)

import { mkdtemp, readFile, readdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Desktop, waitFor } from '../tests/desktop/driver.mjs';

const runs = Number(process.argv[2] ?? 5);
const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');

/** The process and all of its descendants. */
async function processTree(root) {
  const parentOf = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    if (!stat) continue;
    parentOf.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, parent] of parentOf) if (parent === tree[i]) tree.push(pid);
  }
  return tree;
}

/** KiB figures of one process's page maps. */
async function pageMaps(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
  return { unique: field('Private_Clean') + field('Private_Dirty'), proportional: field('Pss'), rss: field('Rss') };
}

async function kind(pid) {
  const name = (await readFile(`/proc/${pid}/comm`, 'utf8')).trim();
  if (/^WebKitWeb/.test(name)) return 'web';
  if (/^WebKitNet/.test(name)) return 'network';
  if (/^WebKit/.test(name)) return 'otherWebKit';
  return 'program';
}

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
    const row = { firstPaintMs: Math.round(paint.at - startedMs), paint: paint.kind, unique: 0, proportional: 0, rss: 0, web: 0, processes: 0 };
    for (const p of await processTree(pid)) {
      const maps = await pageMaps(p).catch(() => null);
      if (!maps) continue;
      row.processes += 1;
      row.unique += maps.unique;
      row.proportional += maps.proportional;
      row.rss += maps.rss;
      if ((await kind(p)) === 'web') row.web += maps.unique;
    }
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
