// Memory (KiB) of the program and of the WebKit processes it started.

import { readFile, readdir } from 'node:fs/promises';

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
