import {
  bodyOf,
  findNode,
  HttpError,
  iso,
  newId,
  ownNode,
  paramsOf,
  queryOf,
  reachableNode,
  text,
  type UserRow,
} from './context';
import type { Router } from './router';

interface CallRow {
  id: string;
  caller_node_id: string;
  callee_node_id: string;
  group_id: string | null;
  status: string;
  offer: string;
  created_at: number;
  answered_at: number | null;
  ended_at: number | null;
  answer_signature: string | null;
  last_media_at: number | null;
}

interface Frame {
  seq: number;
  sender_node_id: string;
  nonce: string;
  ciphertext: string;
  at: number;
}

const OFFER_FIELDS = [
  'kem_algorithm',
  'kem_ciphertext',
  'wrap_nonce',
  'wrapped_key',
  'caller_kem_ciphertext',
  'caller_wrap_nonce',
  'caller_wrapped_key',
  'recipients',
  'offer_signature',
];
/** Frames older than this are dropped; a participant that fell further behind skips them. */
const FRAME_KEEP_MS = 10_000;
const MAX_FRAMES_PER_REPLY = 100;
/** A participant whose last frame is older than this (two media turns) is not sending now. */
const SENDING_MS = 480;
/**
 * New frames all older than this (a little under half a media turn) waited here for a request that
 * came just after them: the same request may wait for the next frame, which is due before long,
 * and take both. Otherwise a listener whose turns come just before the sender's, but once missed
 * a frame (the sender starting again after a pause), takes each frame a turn late from then on.
 */
const STALE_MS = 100;
const MAX_FRAME_CHARS = 64 * 1024;

export function callRoutes(r: Router) {
  const { core } = r;
  const db = core.db;
  const media = new Map<string, { seq: number; frames: Frame[] }>();
  /** Media requests waiting for a frame, per call: each is woken by the next frame or the call's end. */
  const waiting = new Map<string, Set<() => void>>();
  const wake = (callId: string) => {
    const waiters = waiting.get(callId);
    waiting.delete(callId);
    for (const w of waiters ?? []) w();
  };
  const waitForFrame = (callId: string, ms: number) =>
    new Promise<void>((resolve) => {
      const waiters = waiting.get(callId) ?? new Set<() => void>();
      waiting.set(callId, waiters);
      const done = () => {
        clearTimeout(timer);
        waiters.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      waiters.add(done);
    });
  /** Call id to each joined node's last media request (or its answer). */
  const lastSeen = new Map<string, Map<string, number>>();
  const seen = (callId: string, nodeId: string, at: number) => {
    const nodes = lastSeen.get(callId) ?? new Map<string, number>();
    nodes.set(nodeId, at);
    lastSeen.set(callId, nodes);
  };

  const getCall = (id: string) => {
    const c = db.prepare('SELECT * FROM calls WHERE id = ?').get(id) as CallRow | undefined;
    if (!c) throw new HttpError(404, 'Chiamata non trovata.');
    return refresh(c);
  };

  const end = (c: CallRow): CallRow => {
    const now = core.now();
    db.prepare("UPDATE calls SET status = 'ended', ended_at = ? WHERE id = ?").run(now, c.id);
    media.delete(c.id);
    lastSeen.delete(c.id);
    wake(c.id);
    return { ...c, status: 'ended', ended_at: now };
  };

  /**
   * Ends what nobody keeps alive. A call still ringing past the ringing time ends; in an active
   * group call, so does each invitation nobody answered in that time. An active call ends once
   * fewer than two participants have made a request within the idle time (a page that closed,
   * died or lost the core makes none): a member still invited does not keep one talker's call
   * alive, since the caller who could hang it up may be the one gone. In a group call that goes
   * on, a joined node gone that long has left.
   */
  const refresh = (c: CallRow): CallRow => {
    const now = core.now();
    const ringingOver = now - c.created_at > core.settings.ringTimeoutMs;
    if (c.status === 'ringing' && ringingOver) return end(c);
    if (c.status !== 'active') return c;
    if (ringingOver) db.prepare("UPDATE call_participants SET state = 'left' WHERE call_id = ? AND state = 'invited'").run(c.id);
    const since = c.last_media_at ?? c.answered_at ?? c.created_at;
    const states = db.prepare("SELECT node_id, state FROM call_participants WHERE call_id = ? AND state != 'invited'").all(c.id) as { node_id: string; state: string }[];
    // A joined node this core has not seen since it started is judged by the call's last media.
    const heardOf = (p: { node_id: string; state: string }) => lastSeen.get(c.id)?.get(p.node_id) ?? (p.state === 'joined' ? since : undefined);
    const recent = states.filter((p) => {
      const at = heardOf(p);
      return at !== undefined && now - at <= core.settings.callIdleMs;
    });
    if (recent.length < 2) return end(c);
    for (const p of states) if (p.state === 'joined' && !recent.includes(p)) setState(c.id, p.node_id, 'left');
    return c;
  };

  const participant = (callId: string, nodeId: string) =>
    (db.prepare('SELECT state FROM call_participants WHERE call_id = ? AND node_id = ?').get(callId, nodeId) as { state: string } | undefined)?.state;
  const setState = (callId: string, nodeId: string, state: string) =>
    db.prepare('INSERT INTO call_participants (call_id, node_id, state) VALUES (?, ?, ?) ON CONFLICT (call_id, node_id) DO UPDATE SET state = excluded.state').run(callId, nodeId, state);
  const countIn = (callId: string, state: string) =>
    (db.prepare('SELECT COUNT(*) AS n FROM call_participants WHERE call_id = ? AND state = ?').get(callId, state) as { n: number }).n;

  /** The call as one node sees it: a group call that others already joined still rings for a member who has not. */
  const record = (c: CallRow, viewerNodeId?: string) => {
    const caller = findNode(core, c.caller_node_id);
    const ownerEmail = (userId: string | undefined) =>
      userId ? ((db.prepare('SELECT email FROM users WHERE id = ?').get(userId) as { email: string } | undefined)?.email ?? null) : null;
    const group = c.group_id ? (db.prepare('SELECT name FROM groups WHERE id = ?').get(c.group_id) as { name: string } | undefined) : undefined;
    const callee = c.group_id ? undefined : findNode(core, c.callee_node_id);
    const answeredBy = db.prepare("SELECT node_id FROM call_participants WHERE call_id = ? AND state = 'joined' AND node_id != ? LIMIT 1").get(c.id, c.caller_node_id) as
      | { node_id: string }
      | undefined;
    return {
      ...JSON.parse(c.offer),
      id: c.id,
      status: c.status === 'active' && viewerNodeId && participant(c.id, viewerNodeId) === 'invited' ? 'ringing' : c.status,
      caller_node_id: c.caller_node_id,
      callee_node_id: c.callee_node_id,
      caller_node_name: caller?.name ?? null,
      callee_node_name: c.group_id ? (group?.name ?? null) : (callee?.name ?? null),
      caller_email: ownerEmail(caller?.user_id),
      callee_email: c.group_id ? null : ownerEmail(callee?.user_id),
      group_id: c.group_id,
      group_name: group?.name ?? null,
      created_at: iso(c.created_at),
      answered_at: iso(c.answered_at),
      ended_at: iso(c.ended_at),
      answer_signature: c.answer_signature,
      answered_by_node_id: answeredBy?.node_id ?? null,
    };
  };

  // How many media requests of a call wait for a frame: lets a test send the next frame only once
  // its listener waits, instead of guessing how long the request takes to arrive.
  if (core.testMode) r.publicRoute('GET', '/__test/calls/:id/waiting', (request) => ({ waiting: waiting.get(paramsOf(request).id)?.size ?? 0 }));

  r.post('/api/mesh/calls/offer', (request, user, reply) => {
    const body = bodyOf(request);
    const caller = ownNode(core, user, text(body, 'caller_node_id'));
    const calleeField = text(body, 'callee_node_id');
    const offer: Record<string, unknown> = {};
    for (const f of OFFER_FIELDS) if (body[f] !== undefined) offer[f] = body[f];
    let invited: string[];
    let groupId: string | null = null;
    if (calleeField.startsWith('group:') || text(body, 'group_id')) {
      groupId = text(body, 'group_id') || calleeField.slice('group:'.length);
      const members = (db.prepare('SELECT node_id FROM group_members WHERE group_id = ?').all(groupId) as { node_id: string }[]).map((m) => m.node_id);
      if (!db.prepare('SELECT 1 FROM groups WHERE id = ?').get(groupId)) throw new HttpError(404, 'Gruppo non trovato.');
      if (!members.includes(caller.id)) throw new HttpError(403, 'Questo nodo non è membro del gruppo.');
      if (!Array.isArray(offer.recipients)) throw new HttpError(400, 'Chiavi di chiamata dei membri mancanti.');
      invited = members.filter((m) => m !== caller.id);
    } else {
      const callee = reachableNode(core, user, calleeField);
      if (callee.id === caller.id) throw new HttpError(400, 'Un nodo non può chiamare se stesso.');
      if (typeof offer.wrapped_key !== 'string' || !offer.wrapped_key) throw new HttpError(400, 'Chiave di chiamata mancante.');
      invited = [callee.id];
    }
    const c: CallRow = {
      id: newId(),
      caller_node_id: caller.id,
      callee_node_id: groupId ? `group:${groupId}` : invited[0],
      group_id: groupId,
      status: 'ringing',
      offer: JSON.stringify(offer),
      created_at: core.now(),
      answered_at: null,
      ended_at: null,
      answer_signature: null,
      last_media_at: null,
    };
    db.transaction(() => {
      db.prepare(
        `INSERT INTO calls (id, caller_node_id, callee_node_id, group_id, status, offer, created_at)
         VALUES (@id, @caller_node_id, @callee_node_id, @group_id, @status, @offer, @created_at)`,
      ).run(c);
      setState(c.id, caller.id, 'joined');
      for (const n of invited) setState(c.id, n, 'invited');
    })();
    reply.code(201);
    return { call: record(c) };
  });

  r.get('/api/mesh/calls/active', (request, user) => {
    const node = ownNode(core, user, queryOf(request).node_id);
    const calls = db
      .prepare(
        `SELECT c.* FROM calls c JOIN call_participants p ON p.call_id = c.id
         WHERE p.node_id = ? AND p.state != 'left' AND c.status != 'ended' ORDER BY c.created_at DESC`,
      )
      .all(node.id) as CallRow[];
    for (const c of calls) {
      const current = refresh(c);
      // An invitation that ran out has just left this node out.
      if (current.status !== 'ended' && participant(c.id, node.id) !== 'left') return { call: record(current, node.id) };
    }
    return { call: null };
  });

  const asParticipant = (user: UserRow, callId: string, nodeId: string) => {
    const node = ownNode(core, user, nodeId);
    const call = getCall(callId);
    const state = participant(call.id, node.id);
    if (!state) throw new HttpError(403, 'Questo nodo non partecipa alla chiamata.');
    return { node, call, state };
  };

  r.post('/api/mesh/calls/:id/answer', (request, user) => {
    const body = bodyOf(request);
    const { node, call, state } = asParticipant(user, paramsOf(request).id, text(body, 'node_id'));
    if (node.id === call.caller_node_id) throw new HttpError(403, 'Il chiamante non può rispondere alla propria chiamata.');
    if (call.status === 'ended' || state === 'left') throw new HttpError(409, 'La chiamata è terminata.');
    if (call.status === 'active' && !call.group_id) throw new HttpError(409, 'La chiamata ha già avuto risposta.');
    const now = core.now();
    const signature = text(body, 'answer_signature') || null;
    db.prepare("UPDATE calls SET status = 'active', answered_at = COALESCE(answered_at, ?), answer_signature = COALESCE(answer_signature, ?), last_media_at = ? WHERE id = ?").run(
      now,
      signature,
      now,
      call.id,
    );
    setState(call.id, node.id, 'joined');
    seen(call.id, node.id, now);
    // The caller's media loop starts once it learns of the answer.
    if (!lastSeen.get(call.id)?.has(call.caller_node_id)) seen(call.id, call.caller_node_id, now);
    return { call: record(getCall(call.id)) };
  });

  r.post('/api/mesh/calls/:id/hangup', (request, user) => {
    const { node, call } = asParticipant(user, paramsOf(request).id, text(bodyOf(request), 'node_id'));
    if (call.status === 'ended') return { call: record(call) };
    if (!call.group_id || node.id === call.caller_node_id) return { call: record(end(call)) };
    setState(call.id, node.id, 'left');
    const othersJoined = countIn(call.id, 'joined') - 1;
    const stillInvited = countIn(call.id, 'invited');
    if ((call.status === 'active' && othersJoined === 0 && stillInvited === 0) || (call.status === 'ringing' && stillInvited === 0)) {
      return { call: record(end(call)) };
    }
    return { call: record(getCall(call.id)) };
  });

  r.post('/api/mesh/calls/:id/sync', async (request, user) => {
    const body = bodyOf(request);
    const { node, call, state } = asParticipant(user, paramsOf(request).id, text(body, 'node_id'));
    if (call.status === 'ended' || state === 'left') return { status: 'ended', frames: [] };
    if (call.status !== 'active' || state !== 'joined') return { status: 'ringing', frames: [] };
    const now = core.now();
    db.prepare('UPDATE calls SET last_media_at = ? WHERE id = ?').run(now, call.id);
    seen(call.id, node.id, now);
    const stream = media.get(call.id) ?? { seq: 0, frames: [] };
    media.set(call.id, stream);
    stream.frames = stream.frames.filter((f) => now - f.at <= FRAME_KEEP_MS);
    const nonce = body.nonce;
    const ciphertext = body.ciphertext;
    if (typeof nonce === 'string' && typeof ciphertext === 'string' && nonce && ciphertext) {
      if (ciphertext.length > MAX_FRAME_CHARS || nonce.length > 64) throw new HttpError(413, 'Frame audio troppo grande.');
      stream.frames.push({ seq: ++stream.seq, sender_node_id: node.id, nonce, ciphertext, at: now });
      wake(call.id);
    }
    const afterSeq = Number(body.after_seq) || 0;
    // Never the requester's own frames.
    const newFrames = () => stream.frames.filter((f) => f.seq > afterSeq && f.sender_node_id !== node.id).slice(-MAX_FRAMES_PER_REPLY);
    let pending = newFrames();
    // Only while the others' frames are flowing: a muted or silent side would otherwise make
    // every request of this node wait the whole time, and a slow page skip its next turns.
    const othersSending = stream.frames.some((f) => f.sender_node_id !== node.id && now - f.at <= SENDING_MS);
    const onlyStale = pending.every((f) => now - f.at > STALE_MS);
    if (onlyStale && othersSending && core.settings.callHoldMs > 0) {
      await waitForFrame(call.id, core.settings.callHoldMs);
      // The call may have ended while this request waited (a hang-up, or the other side gone).
      const after = db.prepare('SELECT status FROM calls WHERE id = ?').get(call.id) as { status: string } | undefined;
      if (after?.status !== 'active' || participant(call.id, node.id) !== 'joined') return { status: 'ended', frames: [] };
      pending = newFrames();
    }
    const frames = pending.map(({ seq, sender_node_id, nonce: n, ciphertext: c }) => ({ seq, sender_node_id, nonce: n, ciphertext: c }));
    return { status: 'active', frames, last_seq: stream.seq };
  });
}
