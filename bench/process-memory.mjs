// Memory of the program and of the WebKit processes it started: sizes (KiB), and what lies in it.

import { open, readFile, readdir } from 'node:fs/promises';

async function rssKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+)/m)[1]);
}

/** The program's process whose HOME is `home` (one desktop's program among others'), or null. */
export async function programPid(home) {
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    const comm = await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '');
    if (comm.trim() !== 'velmora') continue;
    const environ = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
    if (environ.split('\0').includes(`HOME=${home}`)) return Number(pid);
  }
  return null;
}

/**
 * The highest resident memory (KiB) each WebKit process of the program `pid` has had so far
 * (VmHWM), by kind: { web, network }.
 */
export async function programPeaks(pid) {
  const peaks = {};
  for (const child of (await processTree(pid)).slice(1)) {
    const name = (await readFile(`/proc/${child}/comm`, 'utf8').catch(() => '')).trim();
    const kind = /^WebKitWeb/.test(name) ? 'web' : /^WebKitNet/.test(name) ? 'network' : null;
    const status = kind ? await readFile(`/proc/${child}/status`, 'utf8').catch(() => '') : '';
    const hwm = Number(status.match(/^VmHWM:\s+(\d+)/m)?.[1] ?? NaN);
    if (kind && hwm) peaks[kind] = Math.max(peaks[kind] ?? 0, hwm);
  }
  return peaks;
}

/** { app, web, network } in KiB for the program `pid` (its web and network processes summed). */
export async function programMemory(desk, pid) {
  const out = await desk.x('pgrep', ['-P', String(pid)]).catch(() => '');
  const rss = { app: await rssKiB(pid) };
  for (const child of out.split('\n').filter(Boolean).map(Number)) {
    const name = (await readFile(`/proc/${child}/comm`, 'utf8')).trim();
    if (/^WebKitWeb/.test(name)) rss.web = (rss.web ?? 0) + (await rssKiB(child));
    else if (/^WebKitNet/.test(name)) rss.network = (rss.network ?? 0) + (await rssKiB(child));
  }
  return rss;
}

export const mib = (kib) => `${((kib ?? 0) / 1024).toFixed(1)} MiB`;

/** The process and all of its descendants. */
export async function processTree(root) {
  const parentOf = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    if (stat) parentOf.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, parent] of parentOf) if (parent === tree[i]) tree.push(pid);
  }
  return tree;
}

/**
 * The memory of the program `pid` and every process under it, read from their page maps
 * (/proc/PID/smaps_rollup): `unique` counts the pages no other process maps (Private_Clean +
 * Private_Dirty), `proportional` adds each shared page split among its sharers (Pss), `rss` is
 * the plain sum of resident sizes, which counts a shared page once per process; `web` is the
 * unique memory of the web process(es).
 */
export async function programPageMaps(pid) {
  const total = { processes: 0, unique: 0, proportional: 0, rss: 0, web: 0 };
  for (const p of await processTree(pid)) {
    const text = await readFile(`/proc/${p}/smaps_rollup`, 'utf8').catch(() => '');
    if (!text) continue;
    const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
    const unique = field('Private_Clean') + field('Private_Dirty');
    total.processes += 1;
    total.unique += unique;
    total.proportional += field('Pss');
    total.rss += field('Rss');
    const name = (await readFile(`/proc/${p}/comm`, 'utf8').catch(() => '')).trim();
    if (/^WebKitWeb/.test(name)) total.web += unique;
  }
  return total;
}

/** The web process of the program shown on the Xvfb display `display`, or null. */
export async function webProcessPid(display) {
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if ((await readFile(`/proc/${pid}/comm`, 'utf8')).trim() !== 'WebKitWebProces') continue;
      if ((await readFile(`/proc/${pid}/environ`, 'utf8')).split('\0').includes(`DISPLAY=${display}`)) return Number(pid);
    } catch {
      // gone or not ours
    }
  }
  return null;
}

/** CPU milliseconds (user + system) of a thread or process, from its stat file under /proc. */
export async function cpuMs(statFile) {
  const stat = await readFile(statFile, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;
}

/** CPU milliseconds of the process's main thread and of the whole process. */
export const mainAndProcessCpuMs = async (pid) => [await cpuMs(`/proc/${pid}/task/${pid}/stat`), await cpuMs(`/proc/${pid}/stat`)];

/**
 * How many times each of `marks` lies in the memory of process `pid`, as Latin-1 (for ASCII marks
 * also UTF-8) or as UTF-16: a script's text is kept in one of the two. Read through /proc/PID/mem
 * (root, or a tracer's rights) over the process's own data: the pages in memory or swapped out of
 * every readable mapping except the unwritable images of files (its programs and libraries); a
 * page never touched holds nothing, and reading it would only make the kernel map one. Answers
 * { [mark]: count }, and with `where` also { where: { [mapping]: count } } for the marks found.
 */
export async function markCopies(pid, marks, { where = false } = {}) {
  const needles = marks.map((mark) => [Buffer.from(mark, 'latin1'), Buffer.from(mark, 'utf16le')]);
  const counts = Object.fromEntries(marks.map((mark) => [mark, 0]));
  const places = {};
  const maps = await readFile(`/proc/${pid}/maps`, 'utf8');
  const mem = await open(`/proc/${pid}/mem`, 'r');
  const pagemap = await open(`/proc/${pid}/pagemap`, 'r');
  const PAGE = 4096;
  const KEPT = (1n << 63n) | (1n << 62n); // in memory, or swapped out
  try {
    for (const line of maps.split('\n')) {
      const [range, perms, , , inode, ...rest] = line.trim().split(/\s+/);
      if (!range || !perms.startsWith('r')) continue;
      const name = rest.join(' ');
      if (name === '[vvar]' || name === '[vsyscall]' || name === '[vvar_vclock]') continue;
      const fileImage = inode !== '0' && !perms.includes('w') && !name.includes('(deleted)') && !name.startsWith('/memfd:');
      if (fileImage) continue;
      // User-space addresses fit in 47 bits, well within a number's exact range.
      const [start, end] = range.split('-').map((h) => Number.parseInt(h, 16));
      const entries = Buffer.alloc(((end - start) / PAGE) * 8);
      const { bytesRead } = await pagemap.read(entries, 0, entries.length, (start / PAGE) * 8);
      // Each run of kept pages is read whole: a mark across two of its pages counts once.
      for (let page = 0; page * 8 < bytesRead; ) {
        if (!(entries.readBigUInt64LE(page * 8) & KEPT)) {
          page += 1;
          continue;
        }
        let last = page;
        while ((last + 1) * 8 < bytesRead && entries.readBigUInt64LE((last + 1) * 8) & KEPT) last += 1;
        const run = Buffer.alloc((last - page + 1) * PAGE);
        const got = await mem.read(run, 0, run.length, start + page * PAGE).then((r) => r.bytesRead, () => 0);
        const view = run.subarray(0, got);
        needles.forEach((pair, i) => {
          for (const [n, needle] of pair.entries()) {
            for (let found = view.indexOf(needle); found >= 0; found = view.indexOf(needle, found + 1)) {
              counts[marks[i]] += 1;
              const place = `${name || 'anonymous'} ${perms} ${n ? 'UTF-16' : 'Latin-1'}`;
              places[place] = (places[place] ?? 0) + 1;
            }
          }
        });
        page = last + 1;
      }
    }
  } finally {
    await mem.close();
    await pagemap.close();
  }
  return where ? { ...counts, where: places } : counts;
}
