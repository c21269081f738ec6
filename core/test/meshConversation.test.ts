import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import Database from 'better-sqlite3';
import { describe, expect, it } from 'vitest';
import { conversationKey, openDatabase } from '../src/db';
import { q } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';

const core = coreForFile();
const { users: [alice], nodes: [a, b, c] } = accountsForFile(core, ['alice', 'bob', 'carol'], [[0, 1], [0, 2]]);

const unreadOf = async (from: string) =>
  (await alice.http.ok('GET', `/api/mesh/peers${q({ my_node_id: a.id })}`)).peers.find((p: { node_id: string }) => p.node_id === from).unread_count;

describe('unread counts follow the last read of each conversation', () => {
  it('counts what the peer sent after the node last fetched the conversation, never its own messages', async () => {
    await b.sendMessage(a.peer, 'uno');
    await b.sendMessage(a.peer, 'due');
    await c.sendMessage(a.peer, 'altra conversazione');
    expect(await unreadOf(b.id)).toBe(2);
    await a.listMessages(b.id, { limit: 1 });
    // Reading one conversation, even a page of one message, reads all of it and nothing else.
    expect(await unreadOf(b.id)).toBe(0);
    expect(await unreadOf(c.id)).toBe(1);
    await a.sendMessage(b.peer, 'risposta');
    expect(await unreadOf(b.id)).toBe(0);
    await b.sendMessage(a.peer, 'tre');
    expect(await unreadOf(b.id)).toBe(1);
    // Bob's own count is his: Alice's reply is unread for him until he fetches.
    const bobsView = (await b.http.ok('GET', `/api/mesh/peers${q({ my_node_id: b.id })}`)).peers.find((p: { node_id: string }) => p.node_id === a.id);
    expect(bobsView.unread_count).toBe(1);
  });

  it('counts group messages of the other members only', async () => {
    const g = (await alice.http.ok('POST', '/api/mesh/groups', { name: 'Conteggi', creator_node_id: a.id, member_node_ids: [b.id] })).group;
    const members = g.members.map((m: { node_id: string; kem_public_key: string }) => ({ node_id: m.node_id, kem_public_key: m.kem_public_key }));
    const groupUnread = async () => (await alice.http.ok('GET', `/api/mesh/groups${q({ node_id: a.id })}`)).groups.find((x: { id: string }) => x.id === g.id).unread_count;
    await a.sendGroupMessage({ id: g.id, members }, 'mio');
    await b.sendGroupMessage({ id: g.id, members }, 'di Bob');
    expect(await groupUnread()).toBe(1);
    await a.readGroupMessages(g.id);
    expect(await groupUnread()).toBe(0);
    await b.sendGroupMessage({ id: g.id, members }, 'ancora');
    expect(await groupUnread()).toBe(1);
  });
});

/** What a node has not read, counted from the messages themselves: the figure the kept counts must equal. */
function countedUnread(db: ReturnType<typeof openDatabase>) {
  return db
    .prepare(
      `SELECT n.id AS node_id, m.conversation, COUNT(*) AS n FROM nodes n JOIN messages m
         ON (m.group_id IS NULL AND m.recipient_node_id = n.id)
         OR (m.group_id IS NOT NULL AND m.sender_node_id != n.id AND EXISTS (SELECT 1 FROM group_members gm WHERE gm.group_id = m.group_id AND gm.node_id = n.id))
       WHERE m.created_at > COALESCE((SELECT read_until FROM conversation_reads r WHERE r.node_id = n.id AND r.conversation = m.conversation), -1)
       GROUP BY n.id, m.conversation ORDER BY 1, 2`,
    )
    .all();
}
const keptUnread = (db: ReturnType<typeof openDatabase>) =>
  db.prepare('SELECT node_id, conversation, n FROM unread_counts WHERE n > 0 ORDER BY 1, 2').all();

describe('kept unread counts', () => {
  const seed = (db: ReturnType<typeof openDatabase>) => {
    db.exec(`INSERT INTO users (id, email, nickname, first_name, last_name, password_hash, created_at) VALUES ('u', 'u@x', 'u', 'U', 'U', '', 0);
      INSERT INTO nodes (id, user_id, name, hostname, vl_public_key, kem_public_key, enrolled_at) VALUES
        ('a', 'u', 'a', 'a', '', '', 0), ('b', 'u', 'b', 'b', '', '', 0), ('c', 'u', 'c', 'c', '', '', 0);
      INSERT INTO groups (id, name, creator_node_id, created_at) VALUES ('g1', 'G', 'a', 0), ('g2', 'H', 'b', 0);
      INSERT INTO group_members VALUES ('g1', 'a'), ('g1', 'b'), ('g1', 'c'), ('g2', 'b'), ('g2', 'c');`);
  };
  let at = 0;
  const send = (db: ReturnType<typeof openDatabase>, id: string, from: string, to: string | null, group: string | null) => {
    const m = { sender_node_id: from, recipient_node_id: to, group_id: group };
    db.prepare(
      `INSERT INTO messages (id, sender_node_id, recipient_node_id, group_id, message_type, payload, created_at, conversation)
       VALUES (?, ?, ?, ?, 'chat', '{}', ?, ?)`,
    ).run(id, from, to, group, ++at, conversationKey(m));
  };
  const read = (db: ReturnType<typeof openDatabase>, node: string, conversation: string) =>
    db
      .prepare(
        `INSERT INTO conversation_reads (node_id, conversation, read_until)
         SELECT ?, ?, t FROM (SELECT MAX(created_at) AS t FROM messages WHERE conversation = ?) WHERE t IS NOT NULL
         ON CONFLICT (node_id, conversation) DO UPDATE SET read_until = excluded.read_until WHERE excluded.read_until > conversation_reads.read_until`,
      )
      .run(node, conversation, conversation);
  type Db = ReturnType<typeof openDatabase>;
  const steps: [string, (db: Db) => void][] = [
    ['1:1 messages both ways and to itself', (db) => { send(db, 'm1', 'b', 'a', null); send(db, 'm2', 'a', 'b', null); send(db, 'm3', 'b', 'a', null); send(db, 'm4', 'c', 'c', null); }],
    ['group messages', (db) => { send(db, 'm5', 'a', null, 'g1'); send(db, 'm6', 'b', null, 'g1'); send(db, 'm7', 'c', null, 'g2'); }],
    ['a read mark', (db) => read(db, 'a', 'd:a:b')],
    ['a message after the read mark', (db) => send(db, 'm8', 'b', 'a', null)],
    ['deleting a read and an unread message', (db) => db.exec("DELETE FROM messages WHERE id IN ('m1', 'm8', 'm6')")],
    ['a group read mark and a member leaving', (db) => { read(db, 'c', 'g:g1'); db.exec("DELETE FROM group_members WHERE group_id = 'g1' AND node_id = 'b'"); send(db, 'm9', 'a', null, 'g1'); }],
    ['deleting a group and a node', (db) => db.exec("DELETE FROM groups WHERE id = 'g2'; DELETE FROM nodes WHERE id = 'c'")],
  ];

  it('equal the counted ones after every insert, read mark and delete', () => {
    const db = openDatabase(':memory:');
    seed(db);
    for (const [what, step] of steps) {
      step(db);
      expect(keptUnread(db), what).toEqual(countedUnread(db));
    }
    expect(keptUnread(db).length).toBeGreaterThan(0);
  });

  it('are counted once for a database that did not keep them', () => {
    const dir = mkdtempSync(join(tmpdir(), 'velmora-core-'));
    const file = join(dir, 'counts.db');
    try {
      const db = openDatabase(file);
      seed(db);
      for (const [, step] of steps.slice(0, 4)) step(db);
      const before = countedUnread(db);
      db.exec('DROP TABLE unread_counts');
      db.close();
      const reopened = openDatabase(file);
      expect(keptUnread(reopened)).toEqual(before);
      send(reopened, 'm10', 'b', 'a', null);
      expect(keptUnread(reopened)).toEqual(countedUnread(reopened));
      reopened.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('the conversation index', () => {
  it('answers a page and the unread count without sorting', () => {
    const db = openDatabase(':memory:');
    const plan = (sql: string, ...args: unknown[]) =>
      (db.prepare(`EXPLAIN QUERY PLAN ${sql}`).all(...args) as { detail: string }[]).map((r) => r.detail).join('\n');
    const page = plan('SELECT id FROM messages WHERE conversation = ? AND created_at < ? ORDER BY created_at DESC LIMIT 11', 'd:x:y', 1);
    expect(page).toMatch(/messages_conversation/);
    expect(page).not.toMatch(/TEMP B-TREE/);
    const unread = plan('SELECT COUNT(*) FROM messages WHERE conversation = ? AND sender_node_id = ? AND created_at > ?', 'd:x:y', 'x', 1);
    expect(unread).toMatch(/messages_conversation/);
  });

  it('gives both directions of a pair, and a group, one key', () => {
    expect(conversationKey({ sender_node_id: 'a', recipient_node_id: 'b', group_id: null })).toBe(
      conversationKey({ sender_node_id: 'b', recipient_node_id: 'a', group_id: null }),
    );
    expect(conversationKey({ sender_node_id: 'a', recipient_node_id: null, group_id: 'g' })).toBe('g:g');
  });

  it('brings a database of the earlier layout over, read marks included', () => {
    const dir = mkdtempSync(join(tmpdir(), 'velmora-core-'));
    const file = join(dir, 'old.db');
    try {
      const old = new Database(file);
      old.exec(`CREATE TABLE messages (id TEXT PRIMARY KEY, sender_node_id TEXT NOT NULL, recipient_node_id TEXT, group_id TEXT,
          message_type TEXT NOT NULL, metadata TEXT, payload TEXT NOT NULL, created_at INTEGER NOT NULL, edited_at INTEGER, ciphertext TEXT);
        CREATE INDEX messages_direct ON messages (sender_node_id, recipient_node_id, created_at);
        CREATE TABLE message_reads (message_id TEXT NOT NULL, node_id TEXT NOT NULL, PRIMARY KEY (message_id, node_id));
        INSERT INTO messages VALUES ('m1', 'b', 'a', NULL, 'chat', NULL, '{}', 10, NULL, 'x');
        INSERT INTO messages VALUES ('m2', 'b', 'a', NULL, 'chat', NULL, '{}', 20, NULL, 'x');
        INSERT INTO messages VALUES ('m3', 'b', NULL, 'g1', 'chat', NULL, '{}', 30, NULL, 'x');
        INSERT INTO message_reads VALUES ('m1', 'a');`);
      old.close();
      const db = openDatabase(file);
      const rows = db.prepare('SELECT id, conversation FROM messages ORDER BY id').all();
      expect(rows).toEqual([
        { id: 'm1', conversation: 'd:a:b' },
        { id: 'm2', conversation: 'd:a:b' },
        { id: 'm3', conversation: 'g:g1' },
      ]);
      expect(db.prepare('SELECT node_id, conversation, read_until FROM conversation_reads').all()).toEqual([{ node_id: 'a', conversation: 'd:a:b', read_until: 10 }]);
      db.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
