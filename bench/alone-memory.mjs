// The memory of a program's processes as it would be if no other WebKit program or Chromium ran
// on the machine. The kernel's own figures (Pss, Private_* in smaps) split a library page among
// every process that maps it: while another WebKit program runs (a test, another benchmark), the
// program's WebKit pages are shared with it and its figures fall by a third or more. Here each
// resident page of the program is found by its frame number (/proc/PID/pagemap, which needs root)
// and its map count (/proc/kpagecount) is taken without the maps of other WebKit or Chromium
// processes; sharing with anything else (the C library with the display server, say) stays.

import { closeSync, openSync, readSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';

import { processTree } from './process-memory.mjs';

const PAGE = 4096;
const PRESENT = 1n << 63n;
const FRAME = (1n << 55n) - 1n;

/** The processes outside `mine` that run WebKit or Chromium. */
async function kinOutside(mine) {
  const out = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name) || mine.has(Number(name))) continue;
    const maps = await readFile(`/proc/${name}/maps`, 'utf8').catch(() => '');
    if (/libwebkit2gtk|libjavascriptcoregtk|\/chromium\b/.test(maps)) out.push(Number(name));
  }
  return out;
}

/** Frame numbers of the resident pages of `pid` (one entry per mapped page). */
async function framesOf(pid) {
  const smaps = await readFile(`/proc/${pid}/smaps`, 'utf8').catch(() => '');
  const frames = [];
  let fd;
  try {
    fd = openSync(`/proc/${pid}/pagemap`, 'r');
  } catch {
    return frames;
  }
  try {
    let range = null;
    for (const line of smaps.split('\n')) {
      const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) /);
      if (head) range = [parseInt(head[1], 16), parseInt(head[2], 16)];
      const rss = line.match(/^Rss:\s+(\d+)/);
      if (!rss || !range || Number(rss[1]) === 0) continue;
      const pages = (range[1] - range[0]) / PAGE;
      const buf = Buffer.alloc(pages * 8);
      const got = readSync(fd, buf, 0, buf.length, (range[0] / PAGE) * 8);
      for (let i = 0; i + 8 <= got; i += 8) {
        const entry = buf.readBigUInt64LE(i);
        if (entry & PRESENT) frames.push(Number(entry & FRAME));
      }
      range = null;
    }
  } finally {
    closeSync(fd);
  }
  return frames;
}

/**
 * { processes, unique, proportional, rss, web } in KiB for the program `pid` and its processes,
 * with sharing by other WebKit or Chromium processes left out, or null where frame numbers
 * cannot be read (not root). `others` is how many such processes were running.
 */
export async function programMemoryAlone(pid) {
  const tree = await processTree(pid);
  const mine = new Set(tree);
  const perProcess = [];
  const inTree = new Map();
  for (const p of tree) {
    const frames = await framesOf(p);
    const name = (await readFile(`/proc/${p}/comm`, 'utf8').catch(() => '')).trim();
    perProcess.push({ frames, web: /^WebKitWeb/.test(name) });
    for (const f of frames) inTree.set(f, (inTree.get(f) ?? 0) + 1);
  }
  if (perProcess.every((p) => p.frames.length === 0 || p.frames.every((f) => f === 0))) return null;
  const others = await kinOutside(mine);
  const byOthers = new Map();
  for (const p of others) {
    for (const f of await framesOf(p)) if (inTree.has(f)) byOthers.set(f, (byOthers.get(f) ?? 0) + 1);
  }
  const counts = openSync('/proc/kpagecount', 'r');
  const mapCount = new Map();
  const word = Buffer.alloc(8);
  try {
    for (const f of inTree.keys()) {
      readSync(counts, word, 0, 8, f * 8);
      // A page's count can be lower than the maps seen a moment ago; never below this program's.
      mapCount.set(f, Math.max(Number(word.readBigUInt64LE(0)) - (byOthers.get(f) ?? 0), inTree.get(f)));
    }
  } finally {
    closeSync(counts);
  }
  const total = { processes: tree.length, unique: 0, proportional: 0, rss: 0, web: 0, others: others.length };
  for (const { frames, web } of perProcess) {
    for (const f of frames) {
      const n = mapCount.get(f);
      total.proportional += PAGE / 1024 / n;
      total.rss += PAGE / 1024;
      if (n === 1) {
        total.unique += PAGE / 1024;
        if (web) total.web += PAGE / 1024;
      }
    }
  }
  return total;
}
