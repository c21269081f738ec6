// Administration of a core's data folder from the command line, beside a running core or without
// one: creating a quorum request for some of a user's nodes and reading its state; organisations
// and their members.
//
//   tsx core/src/admin.ts [--data DIR] quorum-request --email E [--node ID ...] [options]
//   tsx core/src/admin.ts [--data DIR] quorum-status REQUEST_ID
//   tsx core/src/admin.ts [--data DIR] org-create NAME [EMAIL ...]
//   tsx core/src/admin.ts [--data DIR] org-add ORGANISATION EMAIL [EMAIL ...]
//   tsx core/src/admin.ts [--data DIR] org-list

import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HttpError } from './context';
import { openDatabase, type Db } from './db';
import { addMembers, createOrganisation, listOrganisations } from './organisations';
import { createQuorumRequest, quorumStatus, type NewQuorumRequest } from './quorum';

/** The core's default data folder, core/data beside the sources. */
const DEFAULT_DATA_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../data');

export const ADMIN_USAGE = `usage: tsx core/src/admin.ts [--data DIR] COMMAND ...
  quorum-request --email EMAIL [--node NODE_ID ...] [--required N] [--expires SECS] [--biometric]
                 [--policy NAME] [--description TEXT] [--action TEXT] [--caller-ip IP] [--hostname NAME]
      creates a pending quorum request for the user's nodes (all of them unless --node is given)
  quorum-status REQUEST_ID
      prints the request's status and counts
  org-create NAME [EMAIL ...]
      creates an organisation with these registered accounts as members
  org-add ORGANISATION EMAIL [EMAIL ...]
      adds registered accounts to an organisation (by id or exact name)
  org-list
      lists the organisations and their members`;

interface NodeOwnerRow {
  id: string;
  email: string;
}

/** The nodes a request goes to: every node of the user, or the named ones, each checked to be the user's. */
function approverNodes(db: Db, email: string, named: string[]): string[] {
  const user = db.prepare('SELECT id FROM users WHERE email = ?').get(email) as { id: string } | undefined;
  if (!user) throw new HttpError(404, `no account with e-mail ${email}`);
  const own = db.prepare('SELECT id FROM nodes WHERE user_id = ? ORDER BY enrolled_at').all(user.id) as { id: string }[];
  if (!named.length) {
    if (!own.length) throw new HttpError(404, `${email} has no enrolled node`);
    return own.map((n) => n.id);
  }
  for (const id of named) {
    const node = db.prepare('SELECT n.id, u.email FROM nodes n JOIN users u ON u.id = n.user_id WHERE n.id = ?').get(id) as
      | NodeOwnerRow
      | undefined;
    if (!node) throw new HttpError(404, `unknown node ${id}`);
    if (node.email.toLowerCase() !== email.toLowerCase()) throw new HttpError(403, `node ${id} belongs to another account`);
  }
  return named;
}

function wholeNumber(flag: string, value: string): number {
  const n = Number(value);
  if (!Number.isInteger(n) || n < 1) throw new Error(`${flag} needs a whole number above 0`);
  return n;
}

/** Runs one command against an open database; returns what to print. */
export function runAdmin(db: Db, argv: string[], now = Date.now()): unknown {
  const [command, ...rest] = argv;
  if (command === 'org-create') {
    if (!rest[0]) throw new Error(ADMIN_USAGE);
    return createOrganisation(db, rest[0], rest.slice(1));
  }
  if (command === 'org-add') {
    if (rest.length < 2) throw new Error(ADMIN_USAGE);
    return { ...addMembers(db, rest[0], rest.slice(1)), added: rest.length - 1 };
  }
  if (command === 'org-list') return listOrganisations(db);
  if (command === 'quorum-status') {
    if (rest.length !== 1) throw new Error(ADMIN_USAGE);
    const status = quorumStatus(db, now, rest[0]);
    if (!status) throw new HttpError(404, `unknown request ${rest[0]}`);
    return status;
  }
  if (command !== 'quorum-request') throw new Error(ADMIN_USAGE);
  let email = '';
  const nodes: string[] = [];
  const input: Omit<NewQuorumRequest, 'node_ids'> = {};
  const meta: { caller_ip?: string; hostname?: string } = {};
  for (let i = 0; i < rest.length; i++) {
    const flag = rest[i];
    const value = () => {
      const v = rest[++i];
      if (v === undefined || v.startsWith('--')) throw new Error(`${flag} needs a value\n${ADMIN_USAGE}`);
      return v;
    };
    switch (flag) {
      case '--email': email = value().trim(); break;
      case '--node': nodes.push(value()); break;
      case '--required': input.required_approvals = wholeNumber(flag, value()); break;
      case '--expires': input.expires_in_secs = wholeNumber(flag, value()); break;
      case '--biometric': input.require_biometric = true; break;
      case '--policy': input.policy_name = value(); break;
      case '--description': input.policy_description = value(); break;
      case '--action': input.action_summary = value(); break;
      case '--caller-ip': meta.caller_ip = value(); break;
      case '--hostname': meta.hostname = value(); break;
      default: throw new Error(`unknown argument ${flag}\n${ADMIN_USAGE}`);
    }
  }
  if (!email) throw new Error(`--email is required\n${ADMIN_USAGE}`);
  const nodeIds = approverNodes(db, email, nodes);
  const row = createQuorumRequest(db, now, { ...input, node_ids: nodeIds, context_metadata: Object.keys(meta).length ? meta : null });
  return quorumStatus(db, now, row.id);
}

function main(argv: string[]) {
  let dataDir = DEFAULT_DATA_DIR;
  if (argv[0] === '--data') {
    if (!argv[1]) throw new Error(ADMIN_USAGE);
    dataDir = argv[1];
    argv = argv.slice(2);
  }
  if (!argv.length || argv[0] === '--help' || argv[0] === '-h') {
    console.log(ADMIN_USAGE);
    return;
  }
  const file = join(dataDir, 'velmora-core.sqlite');
  if (!existsSync(file)) throw new Error(`no core database in ${dataDir}`);
  const db = openDatabase(file);
  try {
    console.log(JSON.stringify(runAdmin(db, argv), null, 2));
  } finally {
    db.close();
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (e) {
    console.error(e instanceof HttpError ? e.detail : (e as Error).message);
    process.exit(1);
  }
}
