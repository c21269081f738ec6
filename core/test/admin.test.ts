import { describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import Database from 'better-sqlite3';
import { openDatabase } from '../src/db';
import { AdminError, runAdmin } from '../src/admin';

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

describe('admin command', () => {
  it('creates organisations, adds members by name or id, and lists them', () =>
    withDataDir((dir) => {
      addUser(dir, 'ann@example.test');
      addUser(dir, 'ben@example.test');
      const created = runAdmin(['--data', dir, 'org-create', 'Acme', 'ann@example.test']);
      const id = /created: (\S+)/.exec(created)![1];
      runAdmin(['--data', dir, 'org-add', 'Acme', 'ben@example.test']);
      runAdmin(['--data', dir, 'org-add', id, 'ann@example.test']); // already a member: no change
      expect(runAdmin(['--data', dir, 'org-list'])).toBe(`${id}  Acme: ann@example.test, ben@example.test`);
    }));

  it('refuses unknown accounts, unknown organisations and bad command lines, changing nothing', () =>
    withDataDir((dir) => {
      addUser(dir, 'ann@example.test');
      const cases: string[][] = [
        ['org-create', 'Acme', 'ann@example.test', 'nobody@example.test'],
        ['org-add', 'Missing', 'ann@example.test'],
        ['org-create', '   '],
        ['org-add', 'Acme'],
        ['frobnicate'],
      ];
      for (const args of cases) expect(() => runAdmin(['--data', dir, ...args]), args.join(' ')).toThrow(AdminError);
      expect(runAdmin(['--data', dir, 'org-list'])).toBe('');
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
