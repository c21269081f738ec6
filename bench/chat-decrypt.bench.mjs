// The chat's decryption pass in the real web view: the desktop program under a private Xvfb
// display holds a conversation of 50 messages (five pages loaded by paging); locking and
// unlocking empties the cache of decrypted texts, and the pass then decrypts all 50 again. The
// headline is what the user waits for: from the PIN's acceptance (the page marks it) to the
// moment the last of the 50 bubbles shows its text. Its reference, the raw ML-KEM-768
// decapsulation + AES-256-GCM of the same 50 messages in Node, runs alternately with the web
// view's runs, and each run prints the machine's load. Each run also lists the pass's steps
// (PIN accepted, pass started, bubbles painted, key record read and sent to the workers, all
// decrypted, all shown) and says whether the pass ran on the page's crypto workers or, without
// them, on the page's thread. Last, the pieces of one decryption (bench/chat-decrypt.probe.ts)
// timed in the web view and in Node: ML-KEM-768 decapsulation, the key derivation and AES-256-GCM
// of a short text (each noble and crypto.subtle) and, in the web view, one read of the key record
// through the native bridge.
//   node --import tsx bench/chat-decrypt.bench.mjs [runs]
// Built as for the desktop end-to-end test, for a core on port 18789 unless VELMORA_E2E_CORE_PORT says otherwise.

import { loadavg } from 'node:os';
import { accountWithFriendNode, pqc } from '../core/testing/index.ts';
import { it as texts } from '../web/i18n/it.ts';
import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { build } from 'esbuild';
import { probe } from './chat-decrypt.probe.ts';

process.env.VELMORA_E2E_CORE_PORT ??= '18789';
const { buildProgram, CORE, pageOf, startCore } = await import('../tests/desktop/road.mjs');

const runs = Number(process.argv[2] ?? 3);
const COUNT = 50;
const PIN = '274915';
const load = () => `load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const binary = buildProgram();
const core = await startCore();
const desk = await Desktop.start({ binary });
try {
  const { user: ana, friendNode: b } = await accountWithFriendNode(CORE);
  const app = await desk.launch();
  const page = pageOf(app);
  const me = await page.setUpNode(ana, 'Bench Desk', PIN);
  for (let i = 1; i <= COUNT; i++) await b.sendMessage(me, `messaggio numero ${i} `.repeat(4));

  const count = (css) => app.exec('return document.querySelectorAll(arguments[0]).length', css);
  const click = async (css) => app.click(await waitFor(() => app.find(css), { what: css }));
  await click('[data-testid="sidebar"] nav button:nth-child(3)');
  await click(`[data-testid="peer-row"][data-id="${b.id}"]`);
  while ((await count('[data-testid="history"] [data-testid="message"]')) < COUNT) {
    await click('[data-testid="load-older"]');
    await waitFor(async () => !(await count('[data-testid="load-older"][disabled]')), { what: 'an older page' });
  }

  // The same messages for the raw reference in Node (decapsulation, key unwrap, content opening).
  const asPage = await (async () => {
    const all = [];
    let before;
    for (;;) {
      const p = await b.listMessages(me.node_id, { before });
      all.unshift(...p.messages);
      if (!p.has_more) return all.slice(-COUNT);
      before = p.messages[0].created_at;
    }
  })();
  const rawRun = () => {
    const t0 = performance.now();
    for (const m of asPage) pqc.openMeshMessage(b.keys, m, b.id);
    return performance.now() - t0;
  };
  rawRun();

  const times = [];
  const fromUnlock = [];
  const decrypting = [];
  const nodeRuns = [];
  for (let run = 0; run < runs; run++) {
    nodeRuns.push(rawRun());
    await click('[data-testid="lock-button"]');
    await page.shows('unlock-screen');
    // Watches the history from the unlock on: when the first bubble waits, when none waits any more.
    await app.exec(
      `const w = window; w.__pass = { start: 0, end: 0, painted: 0 };
       for (const m of performance.getEntriesByType('mark')) if (m.name.startsWith('velmora-chat-pass:')) performance.clearMarks(m.name);
       const waiting = () => Array.from(document.querySelectorAll('[data-testid="message-text"]')).filter((e) => e.textContent === arguments[0]).length;
       const shown = () => document.querySelectorAll('[data-testid="message-text"]').length;
       const look = () => {
         const n = waiting();
         if (!w.__pass.start && n > 0) {
           w.__pass.start = performance.now();
           // The first task after the next frame: the waiting bubbles are painted.
           requestAnimationFrame(() => setTimeout(() => { w.__pass.painted = performance.now(); }));
         }
         if (w.__pass.start && !w.__pass.end && n === 0 && shown() === arguments[1]) { w.__pass.end = performance.now(); obs.disconnect(); }
       };
       const obs = new MutationObserver(look);
       obs.observe(document.body, { subtree: true, childList: true, characterData: true });`,
      texts.decryptingMsg,
      COUNT,
    );
    await page.enterPin(PIN);
    const pass = await waitFor(() => app.exec('return window.__pass.end ? window.__pass.end - window.__pass.start : 0'), { what: 'the pass', timeout: 60000 });
    times.push(pass);
    const waited = await app.exec(`return window.__pass.end - (performance.getEntriesByName('velmora-chat-pass:unlock')[0]?.startTime ?? NaN)`);
    fromUnlock.push(waited);
    decrypting.push(await app.exec(`const at = (n) => performance.getEntriesByName('velmora-chat-pass:' + n)[0]?.startTime ?? NaN; return at('decrypted') - at('keys')`));
    // The pass's steps, in ms after the first waiting bubble (the page marks them).
    const steps = await app.exec(
      `const p = window.__pass;
       const at = (name) => performance.getEntriesByName('velmora-chat-pass:' + name)[0]?.startTime;
       return [['PIN accepted', at('unlock')], ['pass started', at('start')], ['bubbles painted', p.painted], ['key record read', at('keys')],
         ['all decrypted', at('decrypted')], ['all shown', p.end]].map(([n, t]) => n + ' ' + (t === undefined ? '-' : (t - p.start).toFixed(0))).join(', ');`,
    );
    const workers = await app.exec(`return performance.getEntriesByName('velmora-crypto-workers:ready').length > 0`);
    console.log(
      `run ${run + 1}: PIN accepted to all ${COUNT} texts shown ${waited.toFixed(0)} ms, Node raw ${nodeRuns[run].toFixed(1)} ms ` +
        `(ratio ${(waited / nodeRuns[run]).toFixed(2)}; ${workers ? 'on crypto workers' : "on the page's thread"}); ${load()}`,
    );
    console.log(`  steps: ${steps}`);
  }

  const bundle = await build({
    stdin: { contents: "import { probe } from './chat-decrypt.probe.ts'; window.__probe = probe;", resolveDir: import.meta.dirname, loader: 'ts' },
    bundle: true,
    format: 'iife',
    write: false,
  });
  await app.exec(bundle.outputFiles[0].text);
  const inView = await app.execAsync(
    `const done = arguments[arguments.length - 1];
     const shell = window.__VELMORA_SHELL__;
     window.__probe(50, () => shell.invoke('secure_store_get', { key: 'pqc_keys' })).then(done, (e) => done(String(e)));`,
  );
  const inNode = await probe(50);
  const row = (name, v, n) => console.log(`  ${name.padEnd(34)} ${v.toFixed(3).padStart(8)} ms ${n === null ? '' : `${n.toFixed(3).padStart(8)} ms  ratio ${(v / n).toFixed(2)}`}`);
  console.log('one operation                       web view     Node');
  row('ML-KEM-768 decapsulation', inView.decapsulate, inNode.decapsulate);
  row('HKDF-SHA-256, noble', inView.kdf, inNode.kdf);
  row('HKDF-SHA-256, subtle', inView.kdfSubtle, inNode.kdfSubtle);
  row('AES-256-GCM open, short text, noble', inView.nobleAesSmall, inNode.nobleAesSmall);
  row('AES-256-GCM open, short text, subtle', inView.subtleAesSmall, inNode.subtleAesSmall);
  row('key record read through the bridge', inView.storeRead, null);
  console.log(`  subtle HKDF gives the noble bytes: web view ${inView.kdfSame ? 'yes' : 'NO'}, Node ${inNode.kdfSame ? 'yes' : 'NO'}`);

  const waited = median(fromUnlock);
  const raw = median(nodeRuns);
  console.log(`PIN accepted to all ${COUNT} texts shown: median ${waited.toFixed(0)} ms (${fromUnlock.map((t) => t.toFixed(0)).join(', ')}); goal under 150 ms on a quiet machine`);
  console.log(`Node raw ML-KEM-768 decapsulation + AES-256-GCM, alternating: median ${raw.toFixed(1)} ms (${nodeRuns.map((t) => t.toFixed(0)).join(', ')}); ratio ${(waited / raw).toFixed(2)}`);
  console.log(`  first waiting bubble to all shown: median ${median(times).toFixed(0)} ms (${times.map((t) => t.toFixed(0)).join(', ')})`);
  const dec = median(decrypting);
  console.log(`  decryption alone (key record read to all decrypted, while the page renders): median ${dec.toFixed(0)} ms (${decrypting.map((t) => t.toFixed(0)).join(', ')}), ratio to Node raw ${(dec / raw).toFixed(2)}`);
  console.log(load());
} finally {
  await desk.stop();
  await core.stop();
}
