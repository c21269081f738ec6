// Resident memory (KiB) of the program and of the WebKit processes it started.

import { readFile } from 'node:fs/promises';

async function rssKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+)/m)[1]);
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
