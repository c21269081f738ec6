import { describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import Database from 'better-sqlite3';
import { openDatabase } from '../src/db';
import { runAdmin } from '../src/admin';
import { AdminError } from '../src/organisations';

function withDataDir(use: (dir: string) => void) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-admin-'));
  try {
    use(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function addUser(dir: string, email: string) {
  const db = openDatabase(join(dir, 'velmora-core.sqlite'));
  db.prepare(
    "INSERT INTO users (id, email, nickname, first_name, last_name, password_hash, created_at) VALUES (?, ?, ?, 'A', 'B', 'x', 0)",
  ).run(email, email, email.split('@')[0]);
  db.close();
}

/** Runs the admin command on the data folder's database, as the command line does. */
function admin(dir: string, ...argv: string[]): any {
  const db = openDatabase(join(dir, 'velmora-core.sqlite'));
  try {
    return runAdmin(db, argv);
  } finally {
    db.close();
  }
}

describe('admin command: organisations', () => {
  it('creates organisations, adds members by name or id, and lists them', () =>
    withDataDir((dir) => {
      addUser(dir, 'ann@example.test');
      addUser(dir, 'ben@example.test');
      const { id } = admin(dir, 'org-create', 'Acme', 'ann@example.test');
      admin(dir, 'org-add', 'Acme', 'ben@example.test');
      admin(dir, 'org-add', id, 'ann@example.test'); // already a member: no change
      expect(admin(dir, 'org-list')).toEqual([{ id, name: 'Acme', members: ['ann@example.test', 'ben@example.test'] }]);
    }));

  it('refuses unknown accounts, unknown organisations and bad command lines, changing nothing', () =>
    withDataDir((dir) => {
      addUser(dir, 'ann@example.test');
      const cases: [string[], RegExp | typeof AdminError][] = [
        [['org-create', 'Acme', 'ann@example.test', 'nobody@example.test'], AdminError],
        [['org-add', 'Missing', 'ann@example.test'], AdminError],
        [['org-create', '   '], AdminError],
        [['org-add', 'Acme'], /usage/],
        [['frobnicate'], /usage/],
      ];
      for (const [args, error] of cases) expect(() => admin(dir, ...args), args.join(' ')).toThrow(error);
      expect(admin(dir, 'org-list')).toEqual([]);
    }));
});

describe('database', () => {
  it('moves document contents out of the listed rows of an older database', () =>
    withDataDir((dir) => {
      const file = join(dir, 'old.sqlite');
      const old = new Database(file);
      old.exec(`CREATE TABLE documents (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, node_id TEXT NOT NULL, folder_id TEXT,
        name TEXT NOT NULL, content_type TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, key_block TEXT NOT NULL,
        content_nonce TEXT NOT NULL, content BLOB NOT NULL, sealed_key TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)`);
      old.prepare("INSERT INTO documents VALUES ('d1', 'u', 'n', NULL, 'a.txt', 'text/plain', 3, 'h', '{}', 'nn', ?, 's', 1, 1)").run(Buffer.from([1, 2, 3]));
      old.close();
      const db = openDatabase(file);
      const columns = (db.prepare('PRAGMA table_info(documents)').all() as { name: string }[]).map((c) => c.name);
      expect(columns).not.toContain('content');
      expect((db.prepare('SELECT content FROM document_contents WHERE document_id = ?').get('d1') as { content: Buffer }).content).toEqual(Buffer.from([1, 2, 3]));
      expect(db.prepare('SELECT name FROM documents').all()).toEqual([{ name: 'a.txt' }]);
      db.close();
    }));
});
