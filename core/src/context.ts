import type { ContentStore } from './contentStore';
import { createHash, randomBytes } from 'node:crypto';
import type { FastifyRequest } from 'fastify';
import type { Db } from './db';
import type { DictationSettings } from './dictation';

/** A refusal with the HTTP status and the text the page shows (`detail`). */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
    readonly extra: Record<string, unknown> = {},
  ) {
    super(detail);
  }
}

export interface UserRow {
  id: string;
  email: string;
  nickname: string;
  first_name: string;
  last_name: string;
  password_hash: string;
  role: string;
  created_at: number;
}

export interface NodeRow {
  id: string;
  user_id: string;
  name: string;
  hostname: string;
  os_name: string;
  os_version: string;
  agent_version: string;
  vl_public_key: string;
  kem_public_key: string;
  trust_status: string;
  enrolled_at: number;
  last_seen_at: number | null;
}

export interface CoreSettings {
  sessionTtlMs: number;
  enrollTokenTtlMs: number;
  challengeTtlMs: number;
  /** A node counts as online this long after its last heartbeat. */
  onlineWindowMs: number;
  /** An unanswered call stops ringing after this long. */
  ringTimeoutMs: number;
  /**
   * A participant without a media request for this long has left the call (its page closed, died
   * or lost the core). A page sends one every media turn (240 ms), also while its window is
   * minimised or locked (that stops only the capture); the longest normal gap is the caller's
   * first request after the answer, up to one active-call poll (2.5 s) and a request later, or a
   * page held up a few seconds by a busy machine.
   */
  callIdleMs: number;
  /**
   * A media sync that finds nothing new for its node (or only frames that have waited here a
   * while) waits up to this long for another participant's frame, while the others are sending,
   * so a frame reaches a listener whose request is already waiting instead of sitting here until
   * the listener's next turn. Kept well under one media turn (240 ms) so that a waiting request
   * never makes the page skip its next turn.
   */
  callHoldMs: number;
}

export const DEFAULT_SETTINGS: CoreSettings = {
  sessionTtlMs: 12 * 3600_000,
  enrollTokenTtlMs: 24 * 3600_000,
  challengeTtlMs: 120_000,
  onlineWindowMs: 45_000,
  ringTimeoutMs: 60_000,
  callIdleMs: 12_000,
  callHoldMs: 180,
};

/** Everything the route families share. */
export interface Core {
  db: Db;
  settings: CoreSettings;
  /** The speech recogniser's programs and time limit. */
  dictation: DictationSettings;
  /** Key that signs login attempts (login-sign). */
  loginKey: Uint8Array;
  /** Key that seals each document's data key so the core can decrypt on request. */
  escrowKey: Uint8Array;
  /** Document contents on disk. */
  contents: ContentStore;
  testMode: boolean;
  /** The core's clock in milliseconds; test mode can move it forward. */
  now(): number;
  log(line: string): void;
  /** Enrolment tokens in clear, kept only in test mode so tests can read them. */
  issuedEnrollTokens: { email: string; token: string; issued_at: string }[];
}

export const iso = (ms: number | null | undefined): string | null =>
  ms === null || ms === undefined ? null : new Date(ms).toISOString();

export const newId = (): string => crypto.randomUUID();

export const randomToken = (): string => randomBytes(32).toString('base64url');

export const sha256Hex = (data: string | Uint8Array): string =>
  createHash('sha256').update(data).digest('hex');

export type Body = Record<string, unknown>;

export function bodyOf(request: FastifyRequest): Body {
  const b = request.body;
  return b && typeof b === 'object' && !Array.isArray(b) && !Buffer.isBuffer(b) ? (b as Body) : {};
}

export function queryOf(request: FastifyRequest): Record<string, string | undefined> {
  const q = request.query as Record<string, unknown> | undefined;
  const out: Record<string, string | undefined> = {};
  for (const [k, v] of Object.entries(q ?? {})) out[k] = typeof v === 'string' ? v : Array.isArray(v) ? String(v[0]) : undefined;
  return out;
}

export function paramsOf(request: FastifyRequest): Record<string, string> {
  return (request.params ?? {}) as Record<string, string>;
}

/** A text field, trimmed; empty when absent or not a text. */
export function text(body: Body, key: string): string {
  const v = body[key];
  return typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : '';
}

export function requireText(body: Body, key: string, detail?: string): string {
  const v = text(body, key);
  if (!v) throw new HttpError(400, detail ?? `Campo obbligatorio mancante: ${key}.`);
  return v;
}

/** The Bearer token of a request, or null without one. */
export function bearerToken(request: FastifyRequest): string | null {
  const m = /^Bearer\s+(\S+)\s*$/i.exec(request.headers.authorization ?? '');
  return m ? m[1] : null;
}

/** The signed-in user of a request; 401 only when the token is missing, wrong or expired. */
export function authUser(core: Core, request: FastifyRequest): UserRow {
  const token = bearerToken(request);
  if (!token) throw new HttpError(401, 'Autenticazione richiesta.');
  const row = core.db
    .prepare(
      `SELECT u.* FROM sessions s JOIN users u ON u.id = s.user_id
       WHERE s.token_hash = ? AND s.expires_at > ?`,
    )
    .get(sha256Hex(token), core.now()) as UserRow | undefined;
  if (!row) throw new HttpError(401, 'Sessione non valida o scaduta.');
  return row;
}

export function findNode(core: Core, nodeId: string): NodeRow | undefined {
  return core.db.prepare('SELECT * FROM nodes WHERE id = ?').get(nodeId) as NodeRow | undefined;
}

/** The caller's own node: 404 for an unknown node, 403 for another user's. */
export function ownNode(core: Core, user: UserRow, nodeId: string | undefined): NodeRow {
  if (!nodeId) throw new HttpError(400, 'Campo obbligatorio mancante: node_id.');
  const node = findNode(core, nodeId);
  if (!node) throw new HttpError(404, 'Nodo sconosciuto.');
  if (node.user_id !== user.id) throw new HttpError(403, 'Il nodo appartiene a un altro utente.');
  return node;
}

/** Users whose nodes this user may reach: the user and every confirmed friend. */
export function reachableUserIds(core: Core, userId: string): string[] {
  const rows = core.db
    .prepare(
      `SELECT CASE WHEN requester_id = ? THEN addressee_id ELSE requester_id END AS peer
       FROM friendships WHERE status = 'accepted' AND (requester_id = ? OR addressee_id = ?)`,
    )
    .all(userId, userId, userId) as { peer: string }[];
  return [userId, ...rows.map((r) => r.peer)];
}

/** A node the user may send to: one of the user's own or a friend's. */
export function reachableNode(core: Core, user: UserRow, nodeId: string | undefined): NodeRow {
  if (!nodeId) throw new HttpError(400, 'Campo obbligatorio mancante: node_id.');
  const node = findNode(core, nodeId);
  if (!node) throw new HttpError(404, 'Nodo sconosciuto.');
  if (!reachableUserIds(core, user.id).includes(node.user_id)) {
    throw new HttpError(403, 'Il nodo non appartiene a un contatto.');
  }
  return node;
}

export function isOnline(core: Core, node: NodeRow): boolean {
  return node.last_seen_at !== null && core.now() - node.last_seen_at < core.settings.onlineWindowMs;
}

export function fullName(u: Pick<UserRow, 'first_name' | 'last_name'>): string {
  return `${u.first_name} ${u.last_name}`.trim();
}

export function publicUser(u: UserRow) {
  return {
    id: u.id,
    email: u.email,
    first_name: u.first_name,
    last_name: u.last_name,
    full_name: fullName(u),
    nickname: u.nickname,
    role: u.role,
    created_at: iso(u.created_at),
  };
}
