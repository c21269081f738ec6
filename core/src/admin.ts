// Administration of a local core's data folder: organisations and their members.
//
//   npx tsx core/src/admin.ts [--data DIR] org-create NAME [EMAIL ...]
//   npx tsx core/src/admin.ts [--data DIR] org-add ORGANISATION EMAIL [EMAIL ...]
//   npx tsx core/src/admin.ts [--data DIR] org-list
//
// ORGANISATION is an organisation's id or its exact name. Accounts are named by e-mail and must
// exist (register them in the app first).

import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import { openDatabase, type Db } from './db';

const DEFAULT_DATA_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../data');
const USAGE = `usage: tsx core/src/admin.ts [--data DIR] org-create NAME [EMAIL ...]
       tsx core/src/admin.ts [--data DIR] org-add ORGANISATION EMAIL [EMAIL ...]
       tsx core/src/admin.ts [--data DIR] org-list`;

export class AdminError extends Error {}

function userId(db: Db, email: string): string {
  const row = db.prepare('SELECT id FROM users WHERE email = ?').get(email) as { id: string } | undefined;
  if (!row) throw new AdminError(`no account with the e-mail ${email}`);
  return row.id;
}

function findOrganisation(db: Db, idOrName: string): { id: string; name: string } {
  const rows = db.prepare('SELECT id, name FROM companies WHERE id = ? OR name = ?').all(idOrName, idOrName) as { id: string; name: string }[];
  if (rows.length === 0) throw new AdminError(`no organisation ${idOrName}`);
  if (rows.length > 1) throw new AdminError(`several organisations are named ${idOrName}: use the id`);
  return rows[0];
}

export function addMembers(db: Db, organisation: string, emails: string[]): { id: string; name: string } {
  const org = findOrganisation(db, organisation);
  const ids = emails.map((e) => userId(db, e));
  const insert = db.prepare('INSERT OR IGNORE INTO company_members (company_id, user_id) VALUES (?, ?)');
  db.transaction(() => ids.forEach((id) => insert.run(org.id, id)))();
  return org;
}

export function createOrganisation(db: Db, name: string, emails: string[]): { id: string; name: string } {
  const clean = name.trim();
  if (!clean) throw new AdminError('the organisation needs a name');
  const ids = emails.map((e) => userId(db, e));
  const id = randomUUID();
  const insert = db.prepare('INSERT INTO company_members (company_id, user_id) VALUES (?, ?)');
  db.transaction(() => {
    db.prepare('INSERT INTO companies (id, name) VALUES (?, ?)').run(id, clean);
    ids.forEach((u) => insert.run(id, u));
  })();
  return { id, name: clean };
}

export function listOrganisations(db: Db): { id: string; name: string; members: string[] }[] {
  const orgs = db.prepare('SELECT id, name FROM companies ORDER BY name').all() as { id: string; name: string }[];
  const members = db.prepare('SELECT u.email FROM company_members m JOIN users u ON u.id = m.user_id WHERE m.company_id = ? ORDER BY u.email');
  return orgs.map((o) => ({ ...o, members: (members.all(o.id) as { email: string }[]).map((m) => m.email) }));
}

/** Runs one command line; returns what it prints. */
export function runAdmin(argv: string[]): string {
  const args = [...argv];
  let dataDir = DEFAULT_DATA_DIR;
  if (args[0] === '--data') {
    if (!args[1]) throw new AdminError(USAGE);
    dataDir = args[1];
    args.splice(0, 2);
  }
  const [command, ...rest] = args;
  const open = () => openDatabase(join(dataDir, 'velmora-core.sqlite'));
  switch (command) {
    case 'org-create': {
      if (!rest[0]) throw new AdminError(USAGE);
      const db = open();
      try {
        const org = createOrganisation(db, rest[0], rest.slice(1));
        return `organisation ${org.name} created: ${org.id}`;
      } finally {
        db.close();
      }
    }
    case 'org-add': {
      if (rest.length < 2) throw new AdminError(USAGE);
      const db = open();
      try {
        const org = addMembers(db, rest[0], rest.slice(1));
        return `${rest.length - 1} member(s) in ${org.name}`;
      } finally {
        db.close();
      }
    }
    case 'org-list': {
      const db = open();
      try {
        return listOrganisations(db)
          .map((o) => `${o.id}  ${o.name}: ${o.members.join(', ') || '(no members)'}`)
          .join('\n');
      } finally {
        db.close();
      }
    }
    default:
      throw new AdminError(USAGE);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    console.log(runAdmin(process.argv.slice(2)));
  } catch (e) {
    console.error((e as Error).message);
    process.exit(e instanceof AdminError ? 2 : 1);
  }
}
