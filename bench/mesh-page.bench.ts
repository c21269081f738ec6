// Conversation pages at the stand-in core, run in Node: `npx tsx bench/mesh-page.bench.ts [--quick]`.
// Fills one 1:1 conversation with 100, 1,000 and 10,000 messages (payloads of about 9 KB, as
// the page sends them) and measures the median time of the requests the page makes while the
// conversation is open: its latest page, an older page (cursor in the middle) and the peer list
// with its unread counts. The figure that matters is the ratio of 10,000 to 100 messages: flat
// means the index answers a page without reading the rest of the conversation.

import { conversationKey } from '../core/src/db';
import { accountsWithNodes, q, startCoreInProcess } from '../core/testing';

const quick = process.argv.includes('--quick');
const SIZES = [100, 1_000, 10_000];
const RUNS = quick ? 15 : 60;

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
  for (let i = 0; i < 5; i++) await run();
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    await run();
    times.push(performance.now() - t0);
  }
  times.sort((x, y) => x - y);
  return times[Math.floor(times.length / 2)];
}

const results: Record<number, { latest: number; older: number; peers: number }> = {};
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
  const peers = await median(() => a.http.ok('GET', `/api/mesh/peers${q({ my_node_id: a.id })}`));
  results[size] = { latest, older, peers };
  console.log(`${String(size).padStart(6)} messages: latest page ${latest.toFixed(2)} ms, older page ${older.toFixed(2)} ms, peer list ${peers.toFixed(2)} ms`);
}
const ratio = (k: 'latest' | 'older' | 'peers') => (results[10_000][k] / results[100][k]).toFixed(2);
console.log(`ratio 10,000 / 100 messages: latest ${ratio('latest')}, older ${ratio('older')}, peer list ${ratio('peers')}`);
await core.stop();
