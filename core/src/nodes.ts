import { randomBytes } from 'node:crypto';
import {
  bodyOf,
  HttpError,
  iso,
  newId,
  ownNode,
  requireText,
  sha256Hex,
  text,
  type Core,
  type NodeRow,
} from './context';
import { validKemKey, validSigningKey, verifySignature } from './pqc';
import type { Router } from './router';
import { cutText, stripUnshown } from './validate';

function checkKeys(vl: string, kem: string) {
  if (!validSigningKey(vl)) throw new HttpError(400, 'Chiave pubblica ML-DSA-65 non valida.');
  if (!validKemKey(kem)) throw new HttpError(400, 'Chiave pubblica ML-KEM-768 non valida.');
}

export function nodeSummary(core: Core, node: NodeRow) {
  const owner = core.db.prepare('SELECT email FROM users WHERE id = ?').get(node.user_id) as { email: string } | undefined;
  return {
    node_id: node.id,
    name: node.name,
    hostname: node.hostname,
    os_name: node.os_name,
    os_version: node.os_version,
    trust_status: node.trust_status,
    owner_email: owner?.email ?? null,
    enrolled_at: iso(node.enrolled_at),
    last_seen_at: iso(node.last_seen_at),
  };
}

export function nodeRoutes(r: Router) {
  const { core } = r;
  const db = core.db;

  r.post('/api/node-enrollment/enroll', (request, user) => {
    const body = bodyOf(request);
    const token = requireText(body, 'token', 'Token di enrollment mancante.');
    const vl = text(body, 'vl_public_key');
    const kem = text(body, 'kem_public_key');
    checkKeys(vl, kem);
    const node = db.transaction((): NodeRow => {
      const row = db
        .prepare('SELECT * FROM enroll_tokens WHERE token_hash = ?')
        .get(sha256Hex(token)) as { user_id: string; expires_at: number; used_at: number | null } | undefined;
      if (!row || row.user_id !== user.id || row.used_at !== null || row.expires_at <= core.now()) {
        throw new HttpError(400, 'Token di enrollment non valido o scaduto.');
      }
      db.prepare('UPDATE enroll_tokens SET used_at = ? WHERE token_hash = ?').run(core.now(), sha256Hex(token));
      const hostname = cutText(stripUnshown(text(body, 'hostname')), 128) || 'Velmora-Node';
      const n: NodeRow = {
        id: newId(),
        user_id: user.id,
        name: hostname,
        hostname,
        os_name: text(body, 'os_name').slice(0, 64),
        os_version: text(body, 'os_version').slice(0, 64),
        agent_version: text(body, 'agent_version').slice(0, 64),
        vl_public_key: vl,
        kem_public_key: kem,
        trust_status: 'pending',
        enrolled_at: core.now(),
        last_seen_at: core.now(),
      };
      db.prepare(
        `INSERT INTO nodes (id, user_id, name, hostname, os_name, os_version, agent_version, vl_public_key,
           kem_public_key, trust_status, enrolled_at, last_seen_at)
         VALUES (@id, @user_id, @name, @hostname, @os_name, @os_version, @agent_version, @vl_public_key,
           @kem_public_key, @trust_status, @enrolled_at, @last_seen_at)`,
      ).run(n);
      return n;
    })();
    return nodeSummary(core, node);
  });

  r.post('/api/node-enrollment/challenge', (request, user) => {
    const body = bodyOf(request);
    const node = ownNode(core, user, text(body, 'node_id'));
    const vl = text(body, 'vl_public_key') || node.vl_public_key;
    const kem = text(body, 'kem_public_key') || node.kem_public_key;
    checkKeys(vl, kem);
    const id = newId();
    const message = `VELMORA-NODE-KEY-PROOF-V1|challenge=${id}|node=${node.id}|nonce=${randomBytes(32).toString('hex')}`;
    const expires = core.now() + core.settings.challengeTtlMs;
    db.prepare('DELETE FROM challenges WHERE expires_at <= ?').run(core.now());
    db.prepare(
      'INSERT INTO challenges (id, node_id, message, vl_public_key, kem_public_key, expires_at) VALUES (?, ?, ?, ?, ?, ?)',
    ).run(id, node.id, message, vl, kem, expires);
    return { challenge_id: id, message, algorithm: 'ML-DSA-65', expires_at: iso(expires) };
  });

  r.post('/api/node-enrollment/challenge/verify', (request, user) => {
    const body = bodyOf(request);
    const node = ownNode(core, user, text(body, 'node_id'));
    const challengeId = text(body, 'challenge_id');
    const ch = db.prepare('SELECT * FROM challenges WHERE id = ? AND node_id = ?').get(challengeId, node.id) as
      | { message: string; vl_public_key: string; kem_public_key: string; expires_at: number; used: number }
      | undefined;
    if (!ch || ch.used || ch.expires_at <= core.now()) throw new HttpError(400, 'Challenge non valida o scaduta.');
    // Single use: the challenge is spent whether or not the signature holds.
    db.prepare('UPDATE challenges SET used = 1 WHERE id = ?').run(challengeId);
    if (!verifySignature(ch.vl_public_key, ch.message, body.signature)) {
      throw new HttpError(400, 'Firma ML-DSA-65 della challenge non valida.');
    }
    // A verified node's proven keys change only with a signature by its current ML-DSA key (so its
    // signing key itself never changes here); new keys otherwise need a new enrolment.
    const keysChange = ch.vl_public_key !== node.vl_public_key || ch.kem_public_key !== node.kem_public_key;
    if (node.trust_status === 'verified' && keysChange && !verifySignature(node.vl_public_key, ch.message, body.signature)) {
      throw new HttpError(400, 'Le chiavi di un nodo verificato cambiano solo con la firma della sua chiave ML-DSA-65 attuale o con un nuovo enrollment.');
    }
    db.prepare("UPDATE nodes SET vl_public_key = ?, kem_public_key = ?, trust_status = 'verified' WHERE id = ?").run(
      ch.vl_public_key,
      ch.kem_public_key,
      node.id,
    );
    return { node_id: node.id, trust_status: 'verified' };
  });

  r.post('/api/node-enrollment/heartbeat', (request, user) => {
    const body = bodyOf(request);
    // Without a usable node id: 422 (the page forgets its node on 400, 403 and 404 only).
    // Unknown node: 404; another user's: 403; never 400.
    const nodeId = typeof body.node_id === 'string' ? body.node_id.trim() : '';
    if (!nodeId) throw new HttpError(422, 'Campo node_id mancante o non valido.');
    const node = ownNode(core, user, nodeId);
    const metrics = (body.metrics && typeof body.metrics === 'object' ? body.metrics : {}) as Record<string, unknown>;
    const osName = text(body, 'os_name') || (typeof metrics.platform === 'string' ? metrics.platform : '');
    const osVersion = text(body, 'os_version') || (typeof metrics.os_version === 'string' ? metrics.os_version : '');
    db.prepare(
      `UPDATE nodes SET last_seen_at = ?, agent_version = COALESCE(NULLIF(?, ''), agent_version),
         os_name = COALESCE(NULLIF(?, ''), os_name), os_version = COALESCE(NULLIF(?, ''), os_version) WHERE id = ?`,
    ).run(core.now(), text(body, 'agent_version').slice(0, 64), osName.slice(0, 64), osVersion.slice(0, 64), node.id);
    const vl = text(body, 'vl_public_key');
    const kem = text(body, 'kem_public_key');
    // Keys that differ from the proven ones must be proven again before the node counts as verified.
    const sameKeys = (!vl || vl === node.vl_public_key) && (!kem || kem === node.kem_public_key);
    return {
      status: 'ok',
      node_id: node.id,
      trust_status: sameKeys ? node.trust_status : 'pending',
      kem_public_key_present: node.kem_public_key !== '' && (!kem || kem === node.kem_public_key),
      runtime_status: 'online',
      last_seen_at: iso(core.now()),
    };
  });
}
