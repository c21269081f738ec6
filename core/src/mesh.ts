import {
  bodyOf,
  findNode,
  fullName,
  HttpError,
  iso,
  isOnline,
  newId,
  ownNode,
  paramsOf,
  queryOf,
  reachableNode,
  reachableUserIds,
  text,
  type Body,
  type Core,
  type NodeRow,
  type UserRow,
} from './context';
import { conversationKey } from './db';
import type { Router } from './router';
import { DICTATION_MAX_BODY_BYTES, MAX_BODY_BYTES } from './limits';
import { createTranscriber, decodeAudio } from './dictation';
import { checkMetadataTypes, checkPayloadTypes, cutText, memberNodeIds, stripUnshown } from './validate';

interface MessageRow {
  id: string;
  sender_node_id: string;
  recipient_node_id: string | null;
  group_id: string | null;
  message_type: string;
  metadata: string | null;
  /** The encrypted payload without its `ciphertext`. */
  payload: string;
  created_at: number;
  edited_at: number | null;
  /** Kept apart from the payload so that lists can leave out an attachment's content without reading it. */
  ciphertext?: string | null;
}

interface GroupRow {
  id: string;
  name: string;
  creator_node_id: string;
  created_at: number;
}

const DIRECT_FIELDS = [
  'kem_algorithm',
  'kem_ciphertext',
  'wrap_nonce',
  'wrapped_key',
  'content_nonce',
  'ciphertext',
  'sender_kem_ciphertext',
  'sender_wrap_nonce',
  'sender_wrapped_key',
  'signature',
];
const GROUP_FIELDS = ['kem_algorithm', 'content_nonce', 'ciphertext', 'recipients', 'signature'];
const MESSAGE_TYPES = new Set(['chat', 'velparcel', 'voice']);
const METADATA_KEYS = ['filename', 'mime_type', 'size', 'is_voice', 'duration_sec', 'waveform'];
const MESSAGE_COLUMNS = 'id, sender_node_id, recipient_node_id, group_id, message_type, metadata, payload, created_at, edited_at';
/** A file attachment (not a voice message), whose ciphertext lists leave out. */
const IS_FILE_ATTACHMENT = "message_type = 'velparcel' AND json_extract(metadata, '$.is_voice') IS NOT 1";

/** The encrypted payload as relayed: only the known fields, so routing fields cannot be overridden. */
function payloadOf(body: Body, fields: string[]): Record<string, unknown> {
  checkPayloadTypes(body, fields);
  const out: Record<string, unknown> = {};
  for (const f of fields) if (body[f] !== undefined) out[f] = body[f];
  if (typeof out.ciphertext !== 'string' || !out.ciphertext || typeof out.content_nonce !== 'string') {
    throw new HttpError(400, 'Payload cifrato incompleto (ciphertext, content_nonce).');
  }
  if (fields === GROUP_FIELDS && !Array.isArray(out.recipients)) throw new HttpError(400, 'Elenco recipients mancante.');
  return out;
}

function metadataOf(body: Body): Record<string, unknown> | null {
  const m = body.metadata;
  checkMetadataTypes(m);
  if (!m || typeof m !== 'object' || Array.isArray(m)) return null;
  const out: Record<string, unknown> = {};
  for (const k of METADATA_KEYS) if ((m as Body)[k] !== undefined) out[k] = (m as Body)[k];
  return out;
}

function messageType(body: Body): string {
  const t = text(body, 'message_type') || 'chat';
  if (!MESSAGE_TYPES.has(t)) throw new HttpError(400, 'Tipo di messaggio non valido.');
  return t;
}

/** Messages of a conversation that arrived after the node last read it, not counting its own. */
function unreadIn(core: Core, conversation: string, nodeId: string): number {
  const row = core.db.prepare('SELECT n FROM unread_counts WHERE node_id = ? AND conversation = ?').get(nodeId, conversation) as
    | { n: number }
    | undefined;
  return row?.n ?? 0;
}

export function peerRecord(core: Core, node: NodeRow, myNodeId?: string) {
  const owner = core.db.prepare('SELECT * FROM users WHERE id = ?').get(node.user_id) as UserRow;
  let unread = 0;
  let last: { created_at: number; message_type: string; metadata: string | null } | undefined;
  if (myNodeId) {
    const conversation = conversationKey({ sender_node_id: node.id, recipient_node_id: myNodeId, group_id: null });
    unread = unreadIn(core, conversation, myNodeId);
    last = core.db
      .prepare('SELECT created_at, message_type, metadata FROM messages WHERE conversation = ? ORDER BY created_at DESC LIMIT 1')
      .get(conversation) as typeof last;
  }
  const lastIsVoice = last?.metadata ? JSON.parse(last.metadata)?.is_voice === true : false;
  return {
    node_id: node.id,
    name: node.name,
    hostname: node.hostname,
    kem_public_key: node.kem_public_key,
    vl_public_key: node.vl_public_key,
    owner_email: owner.email,
    owner_name: fullName(owner),
    owner_nickname: owner.nickname,
    os_name: node.os_name,
    os_version: node.os_version,
    node_type: 'desktop',
    runtime_status: isOnline(core, node) ? 'online' : 'offline',
    trust_status: node.trust_status,
    unread_count: unread,
    last_message_at: iso(last?.created_at),
    last_message_type: last ? (lastIsVoice ? 'voice' : last.message_type) : null,
    last_seen_at: iso(node.last_seen_at),
    tunnel_ip: null,
  };
}

export function meshRoutes(r: Router) {
  const { core } = r;
  const db = core.db;
  let lastStamp = (db.prepare('SELECT MAX(created_at) AS t FROM messages').get() as { t: number | null }).t ?? 0;
  /** Strictly increasing creation times, so a `before` cursor never skips or repeats a message. */
  const stamp = () => (lastStamp = Math.max(core.now(), lastStamp + 1));

  const transcriber = createTranscriber(core.dictation, core.log);

  const nodeName = (id: string) => findNode(core, id)?.name ?? null;

  const record = (m: MessageRow, omitParcel = false) => {
    const metadata = (m.metadata ? JSON.parse(m.metadata) : null) ?? {};
    if (m.edited_at) metadata.edited = true;
    const payload = JSON.parse(m.payload);
    if (typeof m.ciphertext === 'string') payload.ciphertext = m.ciphertext;
    if (omitParcel && m.message_type === 'velparcel' && metadata.is_voice !== true) delete payload.ciphertext;
    return {
      ...payload,
      id: m.id,
      sender_node_id: m.sender_node_id,
      sender_node_name: nodeName(m.sender_node_id),
      recipient_node_id: m.recipient_node_id,
      group_id: m.group_id,
      message_type: m.message_type,
      metadata,
      created_at: iso(m.created_at),
      updated_at: iso(m.edited_at ?? m.created_at),
    };
  };

  /** A page of one conversation: the newest `limit` messages before the cursor, oldest first. */
  const page = (conversation: string, request: Parameters<Parameters<Router['get']>[1]>[0]) => {
    const query = queryOf(request);
    const limit = Math.min(Math.max(Number.parseInt(query.limit ?? '10', 10) || 10, 1), 100);
    let before = Number.MAX_SAFE_INTEGER;
    if (query.before) {
      before = Date.parse(query.before);
      if (Number.isNaN(before)) throw new HttpError(400, 'Parametro before non valido.');
    }
    const omit = query.omit_parcel_ciphertext === 'true' || query.omit_parcel_ciphertext === '1';
    const rows = db
      .prepare(
        `SELECT ${MESSAGE_COLUMNS}, CASE WHEN ? AND ${IS_FILE_ATTACHMENT} THEN NULL ELSE ciphertext END AS ciphertext
         FROM messages WHERE conversation = ? AND created_at < ? ORDER BY created_at DESC LIMIT ?`,
      )
      .all(omit ? 1 : 0, conversation, before, limit + 1) as MessageRow[];
    return {
      messages: rows.slice(0, limit).reverse().map((m) => record(m, omit)),
      has_more: rows.length > limit,
    };
  };

  /**
   * The node has read the conversation up to its newest message; written only when that moved on.
   * The newest message is the last entry of the conversation's index (a MAX() inside a subquery
   * would read the whole conversation instead).
   */
  const markRead = (conversation: string, nodeId: string) =>
    db
      .prepare(
        `INSERT INTO conversation_reads (node_id, conversation, read_until)
         SELECT ?, ?, created_at FROM messages WHERE conversation = ? ORDER BY created_at DESC LIMIT 1
         ON CONFLICT (node_id, conversation) DO UPDATE SET read_until = excluded.read_until
         WHERE excluded.read_until > conversation_reads.read_until`,
      )
      .run(nodeId, conversation, conversation);

  /** One message; its ciphertext only when asked for (checks before an edit or delete need none). */
  const getMessage = (id: string, withCiphertext = false) => {
    const m = db.prepare(`SELECT ${MESSAGE_COLUMNS}${withCiphertext ? ', ciphertext' : ''} FROM messages WHERE id = ?`).get(id) as MessageRow | undefined;
    if (!m) throw new HttpError(404, 'Messaggio non trovato.');
    return m;
  };

  /** The payload as stored: the ciphertext apart from the other fields. */
  const storedPayload = (body: Body, fields: string[]) => {
    const { ciphertext, ...rest } = payloadOf(body, fields);
    return { payload: JSON.stringify(rest), ciphertext: ciphertext as string };
  };

  /**
   * Stores a new message from the sender's node, to one node or to a group. The reply, like a list,
   * leaves out a file attachment's ciphertext: the sender has the file, and it can be hundreds of megabytes.
   */
  const store = (body: Body, senderId: string, to: Pick<MessageRow, 'recipient_node_id' | 'group_id'>, fields: string[]) => {
    const m: MessageRow = {
      id: newId(),
      sender_node_id: senderId,
      ...to,
      message_type: messageType(body),
      metadata: JSON.stringify(metadataOf(body)),
      ...storedPayload(body, fields),
      created_at: stamp(),
      edited_at: null,
    };
    db.prepare(
      `INSERT INTO messages (id, sender_node_id, recipient_node_id, group_id, message_type, metadata, payload, ciphertext, created_at, conversation)
       VALUES (@id, @sender_node_id, @recipient_node_id, @group_id, @message_type, @metadata, @payload, @ciphertext, @created_at, @conversation)`,
    ).run({ ...m, conversation: conversationKey(m) });
    return { message: record(m, true) };
  };

  /** Edit or delete: only through the sender's own node. */
  const senderOnly = (user: UserRow, m: MessageRow, nodeId: string | undefined, senderNodeId?: string) => {
    const node = ownNode(core, user, nodeId);
    if (m.sender_node_id !== node.id || (senderNodeId && senderNodeId !== node.id)) {
      throw new HttpError(403, 'Solo il mittente può modificare o eliminare il messaggio.');
    }
  };

  const edit = (m: MessageRow, body: Body, fields: string[]) => {
    const { payload, ciphertext } = storedPayload(body, fields);
    const now = stamp();
    db.prepare('UPDATE messages SET payload = ?, ciphertext = ?, edited_at = ? WHERE id = ?').run(payload, ciphertext, now, m.id);
    return { message: record({ ...m, payload, ciphertext, edited_at: now }) };
  };

  // Peers and 1:1 messages.
  r.get('/api/mesh/peers', (request, user) => {
    const my = queryOf(request).my_node_id;
    if (my) ownNode(core, user, my);
    const ids = reachableUserIds(core, user.id);
    const nodes = db
      .prepare(`SELECT * FROM nodes WHERE user_id IN (${ids.map(() => '?').join(',')}) ORDER BY enrolled_at`)
      .all(...ids) as NodeRow[];
    return { peers: nodes.map((n) => peerRecord(core, n, my)) };
  });

  r.get('/api/mesh/messages', (request, user) => {
    const query = queryOf(request);
    const me = ownNode(core, user, query.node_id);
    const peer = findNode(core, query.peer_node_id ?? '');
    if (!peer) throw new HttpError(404, 'Nodo sconosciuto.');
    const conversation = conversationKey({ sender_node_id: me.id, recipient_node_id: peer.id, group_id: null });
    const result = page(conversation, request);
    markRead(conversation, me.id);
    return result;
  });

  r.get('/api/mesh/messages/:id', (request, user) => {
    const me = ownNode(core, user, queryOf(request).node_id);
    const m = getMessage(paramsOf(request).id);
    if (m.group_id || (m.sender_node_id !== me.id && m.recipient_node_id !== me.id)) {
      throw new HttpError(403, 'Messaggio non destinato a questo nodo.');
    }
    return { message: record(getMessage(m.id, true)) };
  });

  r.post(
    '/api/mesh/send',
    (request, user, reply) => {
      const body = bodyOf(request);
      const sender = ownNode(core, user, text(body, 'sender_node_id'));
      const recipient = reachableNode(core, user, text(body, 'recipient_node_id'));
      reply.code(201);
      return store(body, sender.id, { recipient_node_id: recipient.id, group_id: null }, DIRECT_FIELDS);
    },
    MAX_BODY_BYTES,
  );

  r.put('/api/mesh/messages/:id', (request, user) => {
    const body = bodyOf(request);
    const m = getMessage(paramsOf(request).id);
    if (m.group_id) throw new HttpError(404, 'Messaggio non trovato.');
    senderOnly(user, m, text(body, 'node_id'), text(body, 'sender_node_id'));
    return edit(m, body, DIRECT_FIELDS);
  });

  r.delete('/api/mesh/messages/:id', (request, user) => {
    const m = getMessage(paramsOf(request).id);
    if (m.group_id) throw new HttpError(404, 'Messaggio non trovato.');
    senderOnly(user, m, queryOf(request).node_id);
    db.prepare('DELETE FROM messages WHERE id = ?').run(m.id);
    return { status: 'deleted', message_id: m.id };
  });

  // Groups.
  const getGroup = (id: string) => {
    const g = db.prepare('SELECT * FROM groups WHERE id = ?').get(id) as GroupRow | undefined;
    if (!g) throw new HttpError(404, 'Gruppo non trovato.');
    return g;
  };
  const memberIds = (groupId: string) =>
    (db.prepare('SELECT node_id FROM group_members WHERE group_id = ?').all(groupId) as { node_id: string }[]).map((m) => m.node_id);
  /** The caller's node as a member of the group; 403 for non-members. */
  const asMember = (user: UserRow, groupId: string, nodeId: string | undefined) => {
    const group = getGroup(groupId);
    const node = ownNode(core, user, nodeId);
    if (!memberIds(group.id).includes(node.id)) throw new HttpError(403, 'Questo nodo non è membro del gruppo.');
    return { group, node };
  };

  const groupRecord = (g: GroupRow, myNodeId?: string) => {
    const members = memberIds(g.id)
      .map((id) => findNode(core, id))
      .filter((n): n is NodeRow => !!n)
      .map((n) => {
        const p = peerRecord(core, n);
        return {
          node_id: p.node_id,
          name: p.name,
          kem_public_key: p.kem_public_key,
          runtime_status: p.runtime_status,
          trust_status: p.trust_status,
          owner_email: p.owner_email,
          owner_name: p.owner_name,
          owner_nickname: p.owner_nickname,
        };
      });
    const conversation = `g:${g.id}`;
    const unread = myNodeId ? unreadIn(core, conversation, myNodeId) : 0;
    const last = (db.prepare('SELECT created_at AS t FROM messages WHERE conversation = ? ORDER BY created_at DESC LIMIT 1').get(conversation) as
      | { t: number }
      | undefined) ?? { t: null };
    return {
      id: g.id,
      name: g.name,
      creator_node_id: g.creator_node_id,
      members,
      unread_count: unread,
      last_message_at: iso(last.t),
      created_at: iso(g.created_at),
    };
  };

  r.get('/api/mesh/groups', (request, user) => {
    const node = ownNode(core, user, queryOf(request).node_id);
    const groups = db
      .prepare('SELECT g.* FROM groups g JOIN group_members m ON m.group_id = g.id WHERE m.node_id = ? ORDER BY g.created_at')
      .all(node.id) as GroupRow[];
    return { groups: groups.map((g) => groupRecord(g, node.id)) };
  });

  r.post('/api/mesh/groups', (request, user, reply) => {
    const body = bodyOf(request);
    const name = stripUnshown(text(body, 'name'));
    if (!name) throw new HttpError(400, 'Il nome del gruppo non può essere vuoto.');
    const creator = ownNode(core, user, text(body, 'creator_node_id'));
    const requested = memberNodeIds(body.member_node_ids);
    const members = [creator.id, ...requested.map((id) => reachableNode(core, user, id).id)];
    const g: GroupRow = { id: newId(), name: cutText(name, 128), creator_node_id: creator.id, created_at: core.now() };
    db.transaction(() => {
      db.prepare('INSERT INTO groups (id, name, creator_node_id, created_at) VALUES (@id, @name, @creator_node_id, @created_at)').run(g);
      for (const id of new Set(members)) db.prepare('INSERT INTO group_members (group_id, node_id) VALUES (?, ?)').run(g.id, id);
    })();
    reply.code(201);
    return { group: groupRecord(g, creator.id) };
  });

  r.delete('/api/mesh/groups/:id', (request, user) => {
    const { group, node } = asMember(user, paramsOf(request).id, queryOf(request).node_id);
    if (group.creator_node_id === node.id) {
      db.prepare('DELETE FROM groups WHERE id = ?').run(group.id);
      return { status: 'deleted', group_id: group.id };
    }
    db.prepare('DELETE FROM group_members WHERE group_id = ? AND node_id = ?').run(group.id, node.id);
    return { status: 'left', group_id: group.id };
  });

  r.get('/api/mesh/groups/:id/messages', (request, user) => {
    const { group, node } = asMember(user, paramsOf(request).id, queryOf(request).node_id);
    const conversation = `g:${group.id}`;
    const result = page(conversation, request);
    markRead(conversation, node.id);
    return result;
  });

  r.get('/api/mesh/groups/:gid/messages/:mid', (request, user) => {
    const { group } = asMember(user, paramsOf(request).gid, queryOf(request).node_id);
    const m = getMessage(paramsOf(request).mid);
    if (m.group_id !== group.id) throw new HttpError(404, 'Messaggio non trovato.');
    return { message: record(getMessage(m.id, true)) };
  });

  r.post(
    '/api/mesh/groups/:id/send',
    (request, user, reply) => {
      const body = bodyOf(request);
      const { group, node } = asMember(user, paramsOf(request).id, text(body, 'sender_node_id'));
      reply.code(201);
      return store(body, node.id, { recipient_node_id: null, group_id: group.id }, GROUP_FIELDS);
    },
    MAX_BODY_BYTES,
  );

  r.put('/api/mesh/groups/:gid/messages/:mid', (request, user) => {
    const body = bodyOf(request);
    const { group } = asMember(user, paramsOf(request).gid, text(body, 'node_id'));
    const m = getMessage(paramsOf(request).mid);
    if (m.group_id !== group.id) throw new HttpError(404, 'Messaggio non trovato.');
    senderOnly(user, m, text(body, 'node_id'), text(body, 'sender_node_id'));
    return edit(m, body, GROUP_FIELDS);
  });

  r.delete('/api/mesh/groups/:gid/messages/:mid', (request, user) => {
    const nodeId = queryOf(request).node_id;
    const { group } = asMember(user, paramsOf(request).gid, nodeId);
    const m = getMessage(paramsOf(request).mid);
    if (m.group_id !== group.id) throw new HttpError(404, 'Messaggio non trovato.');
    senderOnly(user, m, nodeId);
    db.prepare('DELETE FROM messages WHERE id = ?').run(m.id);
    return { status: 'deleted', message_id: m.id };
  });

  r.post(
    '/api/mesh/dictate',
    async (request, _user, reply) => {
      const body = bodyOf(request);
      const wav = decodeAudio(body.audio_base64);
      const language = text(body, 'language') || 'it-IT';
      // A page that gives up (closed, timed out) stops the recogniser instead of leaving it running.
      const gone = new AbortController();
      const onClose = () => {
        if (!reply.raw.writableEnded) gone.abort();
      };
      reply.raw.on('close', onClose);
      try {
        return { text: await transcriber.transcribe(wav, language, gone.signal) };
      } finally {
        reply.raw.off('close', onClose);
        wav.fill(0);
      }
    },
    DICTATION_MAX_BODY_BYTES,
  );
}
