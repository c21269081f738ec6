// Organisations of a local core and their members, for the admin command.
//
// An organisation is named by its id or its exact name. Accounts are named by e-mail and must
// exist (register them in the app first).

import { randomUUID } from 'node:crypto';
import type { Db } from './db';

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
