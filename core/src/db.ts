import Database from 'better-sqlite3';

export type Db = Database.Database;

const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  nickname TEXT NOT NULL UNIQUE COLLATE NOCASE,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS enroll_tokens (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  hostname TEXT NOT NULL,
  os_name TEXT NOT NULL DEFAULT '',
  os_version TEXT NOT NULL DEFAULT '',
  agent_version TEXT NOT NULL DEFAULT '',
  vl_public_key TEXT NOT NULL,
  kem_public_key TEXT NOT NULL,
  trust_status TEXT NOT NULL DEFAULT 'pending',
  enrolled_at INTEGER NOT NULL,
  last_seen_at INTEGER
);
CREATE TABLE IF NOT EXISTS challenges (
  id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  message TEXT NOT NULL,
  vl_public_key TEXT NOT NULL,
  kem_public_key TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS friendships (
  id TEXT PRIMARY KEY,
  requester_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  addressee_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS companies (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS company_members (
  company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (company_id, user_id)
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  scope TEXT NOT NULL,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  company_id TEXT REFERENCES companies(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  key_block TEXT NOT NULL,
  content_nonce TEXT NOT NULL,
  sealed_key TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
-- The encrypted content lives apart, so that listing documents never reads it.
CREATE TABLE IF NOT EXISTS document_contents (
  document_id TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS documents_owner ON documents (owner_id, updated_at);
CREATE INDEX IF NOT EXISTS documents_folder ON documents (folder_id);
CREATE INDEX IF NOT EXISTS folders_company ON folders (company_id);
CREATE INDEX IF NOT EXISTS folders_owner ON folders (owner_id);
CREATE INDEX IF NOT EXISTS nodes_user ON nodes (user_id);
CREATE INDEX IF NOT EXISTS company_members_user ON company_members (user_id);
CREATE TABLE IF NOT EXISTS shares (
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  recipient_node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  block TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (document_id, recipient_node_id)
);
CREATE INDEX IF NOT EXISTS shares_recipient ON shares (recipient_node_id);
CREATE TABLE IF NOT EXISTS groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  creator_node_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS group_members (
  group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  PRIMARY KEY (group_id, node_id)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  sender_node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  recipient_node_id TEXT REFERENCES nodes(id) ON DELETE CASCADE,
  group_id TEXT REFERENCES groups(id) ON DELETE CASCADE,
  message_type TEXT NOT NULL,
  metadata TEXT,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  edited_at INTEGER,
  ciphertext TEXT,
  conversation TEXT
);
CREATE TABLE IF NOT EXISTS conversation_reads (
  node_id TEXT NOT NULL,
  conversation TEXT NOT NULL,
  read_until INTEGER NOT NULL,
  PRIMARY KEY (node_id, conversation)
);
CREATE TABLE IF NOT EXISTS calls (
  id TEXT PRIMARY KEY,
  caller_node_id TEXT NOT NULL,
  callee_node_id TEXT NOT NULL,
  group_id TEXT,
  status TEXT NOT NULL,
  offer TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  answered_at INTEGER,
  ended_at INTEGER,
  answer_signature TEXT,
  last_media_at INTEGER
);
CREATE TABLE IF NOT EXISTS call_participants (
  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY (call_id, node_id)
);
CREATE TABLE IF NOT EXISTS quorum_requests (
  id TEXT PRIMARY KEY,
  policy_name TEXT NOT NULL,
  policy_description TEXT,
  action_summary TEXT NOT NULL,
  action_sha256 TEXT NOT NULL,
  context_metadata TEXT,
  required_approvals INTEGER NOT NULL,
  require_biometric INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS quorum_approvers (
  request_id TEXT NOT NULL REFERENCES quorum_requests(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  decision TEXT,
  signature TEXT,
  biometric_verified INTEGER,
  voted_at INTEGER,
  PRIMARY KEY (request_id, node_id)
);
`;

/** The conversation a message belongs to: its group, or the unordered pair of its two nodes. */
export function conversationKey(m: { sender_node_id: string; recipient_node_id: string | null; group_id: string | null }): string {
  if (m.group_id) return `g:${m.group_id}`;
  const a = m.sender_node_id;
  const b = m.recipient_node_id ?? '';
  return a < b ? `d:${a}:${b}` : `d:${b}:${a}`;
}

/**
 * Databases made before messages carried their conversation: fill it in, and turn the per-message
 * read marks of that time into one read time per node and conversation.
 */
function migrateConversations(db: Db) {
  db.exec('ALTER TABLE messages ADD COLUMN conversation TEXT');
  db.exec(`UPDATE messages SET conversation = CASE
    WHEN group_id IS NOT NULL THEN 'g:' || group_id
    WHEN sender_node_id < recipient_node_id THEN 'd:' || sender_node_id || ':' || recipient_node_id
    ELSE 'd:' || recipient_node_id || ':' || sender_node_id END`);
  const hasOldReads = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_reads'").get();
  if (hasOldReads) {
    db.exec(`INSERT OR REPLACE INTO conversation_reads (node_id, conversation, read_until)
      SELECT r.node_id, m.conversation, MAX(m.created_at) FROM message_reads r JOIN messages m ON m.id = r.message_id
      GROUP BY r.node_id, m.conversation`);
    db.exec('DROP TABLE message_reads');
  }
  db.exec('DROP INDEX IF EXISTS messages_direct');
  db.exec('DROP INDEX IF EXISTS messages_group');
}

/** Opens (and creates when needed) the core's database; ':memory:' gives a fresh one. */
export function openDatabase(file: string): Db {
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.pragma('foreign_keys = ON');
  db.exec(SCHEMA);
  // Databases made before the message text had a column of its own (it stayed inside `payload`).
  const messageColumns = db.prepare('PRAGMA table_info(messages)').all() as { name: string }[];
  if (!messageColumns.some((c) => c.name === 'ciphertext')) db.exec('ALTER TABLE messages ADD COLUMN ciphertext TEXT');
  // Databases made when the content sat in the document's own row: move it to its table.
  const documentColumns = db.prepare('PRAGMA table_info(documents)').all() as { name: string }[];
  if (documentColumns.some((c) => c.name === 'content')) {
    db.transaction(() => {
      db.exec('INSERT OR IGNORE INTO document_contents (document_id, content) SELECT id, content FROM documents');
      db.exec('ALTER TABLE documents DROP COLUMN content');
    })();
  }
  if (!messageColumns.some((c) => c.name === 'conversation')) migrateConversations(db);
  // A page of one conversation is a range of this index, already in time order.
  db.exec('CREATE INDEX IF NOT EXISTS messages_conversation ON messages (conversation, created_at)');
  keepUnreadCounts(db);
  return db;
}

/**
 * Unread messages per node and conversation, kept by the database itself with every insert,
 * delete and read mark (in the statement's own transaction), so that a list of conversations
 * costs the same whatever the backlog. A message is unread for its recipient (1:1) or for every
 * member but its sender (group) while it is newer than that node's read mark.
 */
function keepUnreadCounts(db: Db) {
  const fresh = !db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'unread_counts'").get();
  db.exec(`CREATE TABLE IF NOT EXISTS unread_counts (
    node_id TEXT NOT NULL,
    conversation TEXT NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (node_id, conversation)
  ) WITHOUT ROWID`);
  const readMark = (message: string, node: string) =>
    `${message}.created_at > COALESCE((SELECT read_until FROM conversation_reads r WHERE r.node_id = ${node} AND r.conversation = ${message}.conversation), -1)`;
  // The nodes a message counts for, as (node_id) rows; `m` is the message.
  const readers = (m: string) => `
    SELECT ${m}.recipient_node_id AS node_id FROM (SELECT 1) WHERE ${m}.group_id IS NULL AND ${readMark(m, `${m}.recipient_node_id`)}
    UNION ALL
    SELECT gm.node_id FROM group_members gm WHERE ${m}.group_id IS NOT NULL AND gm.group_id = ${m}.group_id
      AND gm.node_id != ${m}.sender_node_id AND ${readMark(m, 'gm.node_id')}`;
  db.exec(`
    CREATE TRIGGER IF NOT EXISTS unread_on_insert AFTER INSERT ON messages BEGIN
      INSERT INTO unread_counts (node_id, conversation, n) SELECT node_id, NEW.conversation, 1 FROM (${readers('NEW')}) WHERE true
      ON CONFLICT (node_id, conversation) DO UPDATE SET n = n + 1;
    END;
    CREATE TRIGGER IF NOT EXISTS unread_on_delete AFTER DELETE ON messages BEGIN
      UPDATE unread_counts SET n = MAX(n - 1, 0)
      WHERE conversation = OLD.conversation AND node_id IN (${readers('OLD')});
    END;
    CREATE TRIGGER IF NOT EXISTS unread_on_leave AFTER DELETE ON group_members BEGIN
      DELETE FROM unread_counts WHERE node_id = OLD.node_id AND conversation = 'g:' || OLD.group_id;
    END;
    CREATE TRIGGER IF NOT EXISTS unread_on_node_delete AFTER DELETE ON nodes BEGIN
      DELETE FROM unread_counts WHERE node_id = OLD.id;
    END;
    CREATE TRIGGER IF NOT EXISTS unread_on_read_insert AFTER INSERT ON conversation_reads BEGIN
      ${recount('NEW')}
    END;
    CREATE TRIGGER IF NOT EXISTS unread_on_read_update AFTER UPDATE OF read_until ON conversation_reads BEGIN
      ${recount('NEW')}
    END;
  `);
  // Databases made before the counts were kept: count once what each node has not read.
  if (fresh) {
    db.exec(`INSERT INTO unread_counts (node_id, conversation, n)
      SELECT node_id, conversation, COUNT(*) FROM (
        SELECT m.recipient_node_id AS node_id, m.conversation FROM messages m
        WHERE m.group_id IS NULL AND ${readMark('m', 'm.recipient_node_id')}
        UNION ALL
        SELECT gm.node_id, m.conversation FROM messages m JOIN group_members gm ON gm.group_id = m.group_id
        WHERE gm.node_id != m.sender_node_id AND ${readMark('m', 'gm.node_id')})
      GROUP BY node_id, conversation`);
  }
}

/**
 * A read mark moved: the node's count becomes the messages after it, which is a range at the end
 * of the conversation's index (empty when the node read up to the newest message).
 */
function recount(r: string): string {
  return `INSERT INTO unread_counts (node_id, conversation, n)
    SELECT ${r}.node_id, ${r}.conversation, COUNT(*) FROM messages m
    WHERE m.conversation = ${r}.conversation AND m.created_at > ${r}.read_until
      AND (CASE WHEN m.group_id IS NULL THEN m.recipient_node_id = ${r}.node_id ELSE m.sender_node_id != ${r}.node_id END)
    ON CONFLICT (node_id, conversation) DO UPDATE SET n = excluded.n;`;
}
