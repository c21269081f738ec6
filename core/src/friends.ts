import {
  bodyOf,
  fullName,
  HttpError,
  isOnline,
  newId,
  paramsOf,
  queryOf,
  text,
  type Core,
  type NodeRow,
  type UserRow,
} from './context';
import type { Router } from './router';

interface FriendshipRow {
  id: string;
  requester_id: string;
  addressee_id: string;
  status: string;
  created_at: number;
}

function nodeCounts(core: Core, userId: string) {
  const nodes = core.db.prepare('SELECT * FROM nodes WHERE user_id = ?').all(userId) as NodeRow[];
  return {
    verified_nodes_count: nodes.filter((n) => n.trust_status === 'verified').length,
    online_nodes_count: nodes.filter((n) => isOnline(core, n)).length,
  };
}

function sameOrg(core: Core, a: string, b: string): boolean {
  return !!core.db
    .prepare(
      `SELECT 1 FROM company_members x JOIN company_members y ON x.company_id = y.company_id
       WHERE x.user_id = ? AND y.user_id = ?`,
    )
    .get(a, b);
}

function friendshipBetween(core: Core, a: string, b: string): FriendshipRow | undefined {
  return core.db
    .prepare(
      `SELECT * FROM friendships WHERE (requester_id = ? AND addressee_id = ?) OR (requester_id = ? AND addressee_id = ?)`,
    )
    .get(a, b, b, a) as FriendshipRow | undefined;
}

function entry(core: Core, f: FriendshipRow, peer: UserRow) {
  return {
    friendship_id: f.id,
    status: f.status,
    peer_id: peer.id,
    peer_nickname: peer.nickname,
    peer_email: peer.email,
    peer_name: fullName(peer),
    created_at: new Date(f.created_at).toISOString(),
    ...nodeCounts(core, peer.id),
  };
}

export function friendRoutes(r: Router) {
  const { core } = r;
  const db = core.db;
  const userById = (id: string) => db.prepare('SELECT * FROM users WHERE id = ?').get(id) as UserRow;

  r.get('/api/friends/list', (_request, user) => {
    const rows = db
      .prepare('SELECT * FROM friendships WHERE requester_id = ? OR addressee_id = ? ORDER BY created_at')
      .all(user.id, user.id) as FriendshipRow[];
    const friends = [];
    const incoming = [];
    const outgoing = [];
    for (const f of rows) {
      const peer = userById(f.requester_id === user.id ? f.addressee_id : f.requester_id);
      const e = entry(core, f, peer);
      if (f.status === 'accepted') friends.push(e);
      else if (f.addressee_id === user.id) incoming.push(e);
      else outgoing.push(e);
    }
    return { friends, incoming_requests: incoming, outgoing_requests: outgoing };
  });

  r.get('/api/friends/search', (request, user) => {
    const query = (queryOf(request).q ?? '').trim().replace(/^@/, '').toLowerCase();
    if (!query) return { results: [] };
    const like = `%${query.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
    const users = db
      .prepare(
        `SELECT * FROM users WHERE id != ? AND (
           lower(nickname) LIKE ? ESCAPE '\\' OR lower(email) LIKE ? ESCAPE '\\'
           OR lower(first_name || ' ' || last_name) LIKE ? ESCAPE '\\')
         ORDER BY nickname LIMIT 20`,
      )
      .all(user.id, like, like, like) as UserRow[];
    return {
      results: users.map((u) => {
        const f = friendshipBetween(core, user.id, u.id);
        const relationship = !f
          ? 'none'
          : f.status === 'accepted'
            ? 'friend'
            : f.addressee_id === user.id
              ? 'incoming_pending'
              : 'outgoing_pending';
        return {
          user_id: u.id,
          full_name: fullName(u),
          nickname: u.nickname,
          email: u.email,
          relationship,
          friendship_id: f?.id ?? null,
          same_org: sameOrg(core, user.id, u.id),
          ...nodeCounts(core, u.id),
        };
      }),
    };
  });

  r.post('/api/friends/request', (request, user, reply) => {
    const handle = text(bodyOf(request), 'nickname').replace(/^@/, '').trim();
    if (!handle) throw new HttpError(400, 'Indica il nickname del contatto.');
    const peer = db.prepare('SELECT * FROM users WHERE nickname = ? OR email = ?').get(handle, handle) as UserRow | undefined;
    if (!peer) throw new HttpError(404, `Nessun utente con nickname @${handle}.`);
    if (peer.id === user.id) throw new HttpError(400, 'Non puoi inviare una richiesta di amicizia a te stesso.');
    const existing = friendshipBetween(core, user.id, peer.id);
    if (existing?.status === 'accepted') throw new HttpError(409, `@${peer.nickname} è già tra i tuoi contatti.`);
    if (existing) throw new HttpError(409, `Esiste già una richiesta di amicizia con @${peer.nickname}.`);
    const f: FriendshipRow = { id: newId(), requester_id: user.id, addressee_id: peer.id, status: 'pending', created_at: core.now() };
    db.prepare('INSERT INTO friendships (id, requester_id, addressee_id, status, created_at) VALUES (@id, @requester_id, @addressee_id, @status, @created_at)').run(f);
    reply.code(201);
    return entry(core, f, peer);
  });

  const mine = (id: string, user: UserRow) => {
    const f = db.prepare('SELECT * FROM friendships WHERE id = ?').get(id) as FriendshipRow | undefined;
    if (!f) throw new HttpError(404, 'Richiesta di amicizia non trovata.');
    if (f.requester_id !== user.id && f.addressee_id !== user.id) throw new HttpError(403, 'Questa amicizia non ti riguarda.');
    return f;
  };

  r.post('/api/friends/:id/accept', (request, user) => {
    const f = mine(paramsOf(request).id, user);
    if (f.addressee_id !== user.id) throw new HttpError(403, 'Solo il destinatario può accettare la richiesta.');
    if (f.status !== 'accepted') db.prepare("UPDATE friendships SET status = 'accepted' WHERE id = ?").run(f.id);
    return entry(core, { ...f, status: 'accepted' }, userById(f.requester_id));
  });

  r.delete('/api/friends/:id', (request, user) => {
    const f = mine(paramsOf(request).id, user);
    db.prepare('DELETE FROM friendships WHERE id = ?').run(f.id);
    return { status: 'removed', friendship_id: f.id };
  });
}
