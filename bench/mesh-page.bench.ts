// Conversation pages at the stand-in core, run in Node: `npx tsx bench/mesh-page.bench.ts [--quick]`.
// Fills one 1:1 conversation with 100, 10,000 and 100,000 messages (payloads of about 9 KB, as
// the page sends them) and measures the median time of the requests the page makes while the
// conversation is open: its latest page and an older page (cursor in the middle), both for the
// node that reads the conversation, and the peer list of the other node, which has never read it,
// so that its unread count is half the conversation. The figure that matters is the ratio of
// 100,000 to 100 messages: flat means no request reads the rest of the conversation.

import { loadavg } from 'node:os';
import { conversationKey } from '../core/src/db';
import { accountsWithNodes, q, startCoreInProcess } from '../core/testing';

const quick = process.argv.includes('--quick');
const SIZES = quick ? [100, 10_000] : [100, 10_000, 100_000];
const RUNS = quick ? 15 : 60;

const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
console.log(`load at start: ${load()}`);
const core = await startCoreInProcess();
const { nodes: [a, b] } = await accountsWithNodes(core.url, ['bench-a', 'bench-b'], [[0, 1]]);
const sample = await b.sendMessage(a.peer, 'x'.repeat(6_700));
const db = core.built.core.db;
const row = db.prepare('SELECT * FROM messages WHERE id = ?').get(sample.id) as Record<string, unknown>;
const insert = db.prepare(
  `INSERT INTO messages (id, sender_node_id, recipient_node_id, group_id, message_type, metadata, payload, ciphertext, created_at, conversation)
   VALUES (?, ?, ?, NULL, 'chat', ?, ?, ?, ?, ?)`,
);

async function median(run: () => Promise<unknown>): Promise<number> {
  const times: number[] = [];
  // After a long fill the server may have dropped the idle kept-alive connection: the first
  // request can meet a reset and is only a warm-up.
  await run().catch(() => undefined);
  for (let i = 0; i < 5; i++) await run();
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    await run();
    times.push(performance.now() - t0);
  }
  times.sort((x, y) => x - y);
  return times[Math.floor(times.length / 2)];
}

type Figures = { latest: number; older: number; peers: number };
const results: Record<number, Figures> = {};
let held = 1;
const base = Date.now() - 1e9;
for (const size of SIZES) {
  db.transaction(() => {
    for (; held < size; held++) {
      const from = held % 2 ? a.id : b.id;
      const to = from === a.id ? b.id : a.id;
      const m = { sender_node_id: from, recipient_node_id: to, group_id: null };
      insert.run(`bench-${held}`, from, to, row.metadata, row.payload, row.ciphertext, base + held * 1000, conversationKey(m));
    }
  })();
  const cursor = new Date(base + Math.floor(size / 2) * 1000).toISOString();
  const latest = await median(() => a.listMessages(b.id));
  const older = await median(() => a.listMessages(b.id, { before: cursor }));
  const listPeers = () => b.http.ok('GET', `/api/mesh/peers${q({ my_node_id: b.id })}`) as Promise<{ peers: { node_id: string; unread_count: number }[] }>;
  const unread = (await listPeers()).peers.find((p) => p.node_id === a.id)?.unread_count;
  const peers = await median(listPeers);
  results[size] = { latest, older, peers };
  console.log(
    `${String(size).padStart(7)} messages: latest page ${latest.toFixed(2)} ms, older page ${older.toFixed(2)} ms, ` +
      `peer list ${peers.toFixed(2)} ms (${unread} unread); load ${load()}`,
  );
}
const last = SIZES[SIZES.length - 1];
const ratio = (k: keyof Figures) => (results[last][k] / results[100][k]).toFixed(2);
console.log(`ratio ${last.toLocaleString('en')} / 100 messages: latest ${ratio('latest')}, older ${ratio('older')}, peer list ${ratio('peers')} (goal: under 2)`);
await core.stop();
