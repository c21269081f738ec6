import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { Readable } from 'node:stream';
import type { FastifyRequest } from 'fastify';
import {
  bodyOf,
  HttpError,
  iso,
  isOnline,
  newId,
  ownNode,
  paramsOf,
  queryOf,
  reachableUserIds,
  text,
  type Core,
  type NodeRow,
  type UserRow,
} from './context';
import {
  aeadOpen,
  b64,
  random,
  sealKey,
  unb64,
  unsealKey,
  wrapForNode,
} from './pqc';
import { cleanFilename, receiveMultipart, type FilePart } from './multipart';
import { sealFileContent } from './contentStore';
import type { Router } from './router';
import { cutText, folderIdOf, stripUnshown } from './validate';

export const MAX_UPLOAD_BYTES = 210 * 1024 * 1024;

interface DocumentRow {
  id: string;
  owner_id: string;
  node_id: string;
  folder_id: string | null;
  name: string;
  content_type: string;
  size: number;
  sha256: string;
  key_block: string;
  content_nonce: string;
  sealed_key: string;
  created_at: number;
  updated_at: number;
}

interface FolderRow {
  id: string;
  name: string;
  parent_id: string | null;
  scope: string;
  owner_id: string;
  company_id: string | null;
  created_at: number;
}

const DOC_COLUMNS = 'id, owner_id, node_id, folder_id, name, content_type, size, sha256, created_at, updated_at';

function companiesOf(core: Core, userId: string): { id: string; name: string }[] {
  return core.db
    .prepare('SELECT c.id, c.name FROM companies c JOIN company_members m ON m.company_id = c.id WHERE m.user_id = ? ORDER BY c.name')
    .all(userId) as { id: string; name: string }[];
}

/** Whether the user may read a document: the owner, a share to one of the user's nodes, or a
 *  member of the organisation whose folder holds it. */
function mayRead(core: Core, user: UserRow, doc: Pick<DocumentRow, 'id' | 'owner_id' | 'folder_id'>): boolean {
  if (doc.owner_id === user.id) return true;
  if (doc.folder_id && orgFolderOfMember(core, user.id, doc.folder_id)) return true;
  return !!core.db
    .prepare('SELECT 1 FROM shares s JOIN nodes n ON n.id = s.recipient_node_id WHERE s.document_id = ? AND n.user_id = ?')
    .get(doc.id, user.id);
}

function orgFolderOfMember(core: Core, userId: string, folderId: string): boolean {
  return !!core.db
    .prepare(
      `SELECT 1 FROM folders f JOIN company_members m ON m.company_id = f.company_id
       WHERE f.id = ? AND f.scope = 'organization' AND m.user_id = ?`,
    )
    .get(folderId, userId);
}

function folderUsable(core: Core, user: UserRow, folder: FolderRow): boolean {
  if (folder.scope === 'personal') return folder.owner_id === user.id;
  return companiesOf(core, user.id).some((c) => c.id === folder.company_id);
}

function folderFor(core: Core, user: UserRow, id: string): FolderRow {
  const folder = core.db.prepare('SELECT * FROM folders WHERE id = ?').get(id) as FolderRow | undefined;
  if (!folder) throw new HttpError(404, 'Cartella non trovata.');
  if (!folderUsable(core, user, folder)) throw new HttpError(403, 'Non hai accesso a questa cartella.');
  return folder;
}

/**
 * A folder that the user may rename or delete: only its creator may. The members of an
 * organisation add to its folders but do not change another member's.
 */
function ownFolder(core: Core, user: UserRow, id: string): FolderRow {
  const folder = folderFor(core, user, id);
  if (folder.owner_id !== user.id) throw new HttpError(403, 'Solo chi ha creato la cartella può rinominarla o eliminarla.');
  return folder;
}

function folderRecord(f: FolderRow) {
  return { id: f.id, name: f.name, parent_id: f.parent_id, scope: f.scope, company_id: f.company_id, created_at: iso(f.created_at) };
}

/** Share targets: every node of the user (this one included) and the verified nodes of friends. */
function shareTargets(core: Core, user: UserRow) {
  const ids = reachableUserIds(core, user.id);
  const nodes = core.db
    .prepare(
      `SELECT n.*, u.email AS owner_email FROM nodes n JOIN users u ON u.id = n.user_id
       WHERE n.user_id IN (${ids.map(() => '?').join(',')}) ORDER BY n.enrolled_at`,
    )
    .all(...ids) as (NodeRow & { owner_email: string })[];
  return nodes
    .filter((n) => n.user_id === user.id || n.trust_status === 'verified')
    .map((n) => ({
      node_id: n.id,
      node_name: n.name,
      owner_email: n.owner_email,
      kem_public_key: n.kem_public_key,
      trust_status: n.trust_status,
      runtime_status: isOnline(core, n) ? 'online' : 'offline',
      is_own: n.user_id === user.id,
    }));
}


/** `head`, a stored content as it is read from disk, then `tail`. */
async function* storedPieces(head: Buffer, content: Readable, tail: Buffer): AsyncGenerator<Buffer> {
  yield head;
  for await (const piece of content) yield piece as Buffer;
  yield tail;
}

/** `head`, the base64 of `content` in pieces (each a whole number of 3-byte groups), then `tail`. */
function* base64Pieces(head: Buffer, content: Buffer, tail: Buffer): Generator<Buffer> {
  const PIECE = 3 * 1024 * 1024;
  yield head;
  for (let at = 0; at < content.length; at += PIECE) yield Buffer.from(content.subarray(at, at + PIECE).toString('base64'), 'latin1');
  yield tail;
}

/**
 * The one byte range of a `Range: bytes=FROM-TO` (or `FROM-`) header within `total` bytes: null
 * for no header or one this does not take (several ranges, a suffix), 'outside' for a start at or
 * past the end.
 */
export function askedRange(header: string | undefined, total: number): { from: number; to: number } | 'outside' | null {
  const m = /^bytes=(\d+)-(\d*)$/.exec((header ?? '').trim());
  if (!m) return null;
  const from = Number(m[1]);
  const to = m[2] === '' ? total - 1 : Math.min(total - 1, Number(m[2]));
  if (from >= total) return 'outside';
  return to < from ? null : { from, to };
}

/**
 * The type an envelope goes out with: JSON, unless the request's Accept names
 * application/octet-stream and not JSON. The body is the same JSON text either way. The desktop
 * page asks for the bytes type because its web view (WebKitGTK) hands a reply of that type to the
 * page in a few large pieces, and a JSON reply in pieces of 8 KB whose relay between its
 * processes costs several times the transfer itself (see bench/vault-receive.probe.mjs).
 */
export function envelopeType(accept: string | undefined): string {
  const types = (accept ?? '').split(',').map((t) => t.split(';')[0].trim().toLowerCase());
  const bytes = types.includes('application/octet-stream');
  const json = types.includes('application/json') || types.includes('application/*');
  return bytes && !json ? 'application/octet-stream' : 'application/json; charset=utf-8';
}

export function documentRoutes(r: Router) {
  const { core, app } = r;
  const db = core.db;

  // The ordinary body limit applies to multipart bodies too; only the upload route raises it.
  // Files are written to disk as they arrive and removed once the reply is out.
  const store = core.contents;
  app.addContentTypeParser('multipart/form-data', async (request: FastifyRequest, body: Readable) => {
    try {
      const limit = request.routeOptions.bodyLimit ?? app.initialConfig.bodyLimit ?? 0;
      const files = await receiveMultipart(body, String(request.headers['content-type']), limit, () => store.incomingPath(), (p) => store.remove(p));
      return { files };
    } catch (e) {
      const error = e as Error & { statusCode?: number };
      error.statusCode ??= 400;
      throw error;
    }
  });
  app.addHook('onResponse', async (request) => {
    for (const f of ((bodyOf(request).files ?? []) as FilePart[])) store.remove(f.path);
  });

  const contentOf = (id: string): Buffer =>
    (db.prepare('SELECT content FROM document_contents WHERE document_id = ?').get(id) as { content: Buffer }).content;
  const getDoc = (id: string): DocumentRow => {
    const doc = db.prepare('SELECT * FROM documents WHERE id = ?').get(id) as DocumentRow | undefined;
    if (!doc) throw new HttpError(404, 'Documento non trovato.');
    return doc;
  };
  const readable = (user: UserRow, id: string) => {
    const doc = getDoc(id);
    if (!mayRead(core, user, doc)) throw new HttpError(403, 'Non hai accesso a questo documento.');
    return doc;
  };
  const owned = (user: UserRow, id: string) => {
    const doc = getDoc(id);
    if (doc.owner_id !== user.id) throw new HttpError(403, 'Solo il proprietario può modificare questo documento.');
    return doc;
  };
  const ownerEmail = (id: string) => (db.prepare('SELECT email FROM users WHERE id = ?').get(id) as { email: string }).email;

  type ListedRow = Omit<DocumentRow, 'key_block' | 'content_nonce' | 'sealed_key'> & {
    owner_email?: string;
    shares_count?: number;
    org_folder?: number;
  };
  const record = (doc: ListedRow, user: UserRow) => {
    const own = doc.owner_id === user.id;
    return {
      id: doc.id,
      original_filename: doc.name,
      name: doc.name,
      original_size: doc.size,
      size: doc.size,
      content_type: doc.content_type,
      status: 'encrypted',
      // A folder is named to those who can see it: the owner, and every member for an organisation's folder.
      folder_id: own || doc.org_folder ? doc.folder_id : null,
      owner_email: doc.owner_email ?? ownerEmail(doc.owner_id),
      node_id: doc.node_id,
      shared_with_me: !own,
      shares_count: own ? (doc.shares_count ?? 0) : 0,
      original_sha256: doc.sha256,
      kem_algorithm: 'ML-KEM-768',
      created_at: iso(doc.created_at),
      updated_at: iso(doc.updated_at),
    };
  };

  // One query, whatever the number or size of the documents: the content is in a table of its own.
  const listStatement = db.prepare(
    `WITH my_nodes AS (SELECT id FROM nodes WHERE user_id = @user),
          my_org_folders AS (
            SELECT f.id FROM folders f JOIN company_members m ON m.company_id = f.company_id
            WHERE f.scope = 'organization' AND m.user_id = @user),
          visible AS (
            SELECT id FROM documents WHERE owner_id = @user
            UNION SELECT document_id FROM shares WHERE recipient_node_id IN (SELECT id FROM my_nodes)
            UNION SELECT id FROM documents WHERE folder_id IN (SELECT id FROM my_org_folders))
     SELECT ${DOC_COLUMNS.split(', ').map((c) => `d.${c}`).join(', ')}, u.email AS owner_email,
            (SELECT COUNT(*) FROM shares s WHERE s.document_id = d.id) AS shares_count,
            d.folder_id IN (SELECT id FROM my_org_folders) AS org_folder
     FROM documents d JOIN visible v ON v.id = d.id JOIN users u ON u.id = d.owner_id
     ORDER BY d.updated_at DESC`,
  );

  r.get('/api/documents/list', (_request, user) => {
    const docs = listStatement.all({ user: user.id }) as ListedRow[];
    return { documents: docs.map((d) => record(d, user)) };
  });

  r.post(
    '/api/documents/encrypt-for-node',
    async (request, user, reply) => {
      const query = queryOf(request);
      const node = ownNode(core, user, query.node_id);
      const folderId = query.folder_id || null;
      if (folderId) folderFor(core, user, folderId);
      const files = (bodyOf(request).files ?? []) as FilePart[];
      const file = files.find((f) => f.field === 'file');
      if (!file) throw new HttpError(400, 'Nessun file nella richiesta (campo "file").');
      const id = newId();
      const dataKey = random(32);
      const nonce = random(12);
      // A content without its document (a failure on the way) is removed again.
      try {
        await sealFileContent(file.path, store.pathOf(id), dataKey, nonce);
        const block = wrapForNode(node.kem_public_key, dataKey);
        const now = core.now();
        const doc: DocumentRow = {
          id,
          owner_id: user.id,
          node_id: node.id,
          folder_id: folderId,
          name: cleanFilename(file.filename),
          content_type: file.contentType || 'application/octet-stream',
          size: file.size,
          sha256: file.sha256,
          key_block: JSON.stringify({ ...block, recipient_node_id: node.id, recipient_key_origin: 'core-encrypted' }),
          content_nonce: b64(nonce),
          sealed_key: sealKey(core.escrowKey, dataKey),
          created_at: now,
          updated_at: now,
        };
        db.prepare(
          `INSERT INTO documents (id, owner_id, node_id, folder_id, name, content_type, size, sha256, key_block,
             content_nonce, sealed_key, created_at, updated_at)
           VALUES (@id, @owner_id, @node_id, @folder_id, @name, @content_type, @size, @sha256, @key_block,
             @content_nonce, @sealed_key, @created_at, @updated_at)`,
        ).run(doc);
        reply.code(201);
        return { document: record(doc, user) };
      } catch (e) {
        store.remove(store.pathOf(id));
        throw e;
      } finally {
        dataKey.fill(0);
      }
    },
    MAX_UPLOAD_BYTES,
  );

  r.get('/api/documents/share-targets', (_request, user) => ({ targets: shareTargets(core, user) }));

  r.get('/api/documents/:id/download-vlenv', (request, user, reply) => {
    const doc = readable(user, paramsOf(request).id);
    const shares = db.prepare('SELECT block FROM shares WHERE document_id = ? ORDER BY created_at').all(doc.id) as { block: string }[];
    // The content's base64 (a third larger than a document of up to 200 MB) goes out as bytes
    // beside the JSON of the rest, encoded piece by piece while the reply is sent: serialising it
    // inside one JSON text and encoding that text again cost seconds before the first byte left.
    const marker = `content-${randomBytes(16).toString('hex')}`;
    const [head, tail] = JSON.stringify({
      version: 1,
      document_id: doc.id,
      key_encapsulation: JSON.parse(doc.key_block),
      recipients: shares.map((s) => JSON.parse(s.block)),
      content_encryption: { algorithm: 'AES-256-GCM', nonce: doc.content_nonce, ciphertext: marker },
      metadata: { filename: doc.name, content_type: doc.content_type, original_sha256: doc.sha256, size: doc.size },
      created_at: iso(doc.created_at),
    }).split(marker);
    const parts = [Buffer.from(head), Buffer.from(tail)];
    // The same JSON text either way; a client that asks for it gets it typed as plain bytes (see
    // envelopeType).
    reply.type(envelopeType(request.headers.accept)).header('vary', 'Origin, Accept');
    // Contents uploaded since they are kept on disk go out as stored; older ones from the database.
    const stored = store.sizeOf(doc.id);
    if (stored !== null) {
      // A part of it when asked for (see askedRange): the desktop page downloads a large
      // envelope in parts. The tag names this text of the envelope: a part asked for under
      // another tag (the envelope changed meanwhile, say by a new share) is refused.
      const total = parts[0].length + stored + parts[1].length;
      const tag = `"${createHash('sha256').update(parts[0]).update(parts[1]).update(String(stored)).digest('hex').slice(0, 32)}"`;
      reply.header('etag', tag).header('accept-ranges', 'bytes');
      const range = askedRange(request.headers.range, total);
      if (range === null) {
        return reply.header('content-length', total).send(Readable.from(storedPieces(parts[0], store.read(doc.id), parts[1])));
      }
      const ifMatch = request.headers['if-match'];
      if (ifMatch !== undefined && ifMatch !== tag) return reply.code(412).send({ detail: 'Il documento è cambiato.', message: 'Il documento è cambiato.' });
      if (range === 'outside') return reply.code(416).header('content-range', `bytes */${total}`).send({ detail: 'Intervallo non valido.', message: 'Intervallo non valido.' });
      const { from, to } = range;
      const head = parts[0].subarray(Math.min(from, parts[0].length), Math.min(to + 1, parts[0].length));
      const [fileFrom, fileTo] = [Math.max(0, from - parts[0].length), Math.min(stored - 1, to - parts[0].length)];
      const tailFrom = Math.max(0, from - parts[0].length - stored);
      const tail = parts[1].subarray(Math.min(tailFrom, parts[1].length), Math.max(tailFrom, to + 1 - parts[0].length - stored));
      const content = fileFrom <= fileTo ? store.read(doc.id, fileFrom, fileTo) : Readable.from([]);
      return reply
        .code(206)
        .header('content-range', `bytes ${from}-${to}/${total}`)
        .header('content-length', to - from + 1)
        .send(Readable.from(storedPieces(head, content, tail)));
    }
    const content = contentOf(doc.id);
    const length = parts[0].length + Math.ceil(content.length / 3) * 4 + parts[1].length;
    return reply.header('content-length', length).send(Readable.from(base64Pieces(parts[0], content, parts[1])));
  });

  r.patch('/api/documents/:id/folder', (request, user) => {
    const doc = owned(user, paramsOf(request).id);
    const body = bodyOf(request);
    const folderId = folderIdOf(body.folder_id);
    if (folderId) folderFor(core, user, folderId);
    db.prepare('UPDATE documents SET folder_id = ?, updated_at = ? WHERE id = ?').run(folderId, core.now(), doc.id);
    return { status: 'moved', document_id: doc.id, folder_id: folderId };
  });

  r.patch('/api/documents/:id/rename', (request, user) => {
    const doc = owned(user, paramsOf(request).id);
    const raw = text(bodyOf(request), 'name');
    if (!raw) throw new HttpError(400, 'Il nome del documento non può essere vuoto.');
    const name = cleanFilename(raw);
    db.prepare('UPDATE documents SET name = ?, updated_at = ? WHERE id = ?').run(name, core.now(), doc.id);
    return { status: 'renamed', document_id: doc.id, name };
  });

  r.delete('/api/documents/:id', (request, user) => {
    const doc = owned(user, paramsOf(request).id);
    db.prepare('DELETE FROM documents WHERE id = ?').run(doc.id);
    store.remove(store.pathOf(doc.id));
    return { status: 'deleted', document_id: doc.id };
  });

  const shareRecord = (row: { recipient_node_id: string; created_at: number }) => {
    const node = db
      .prepare('SELECT n.name, u.email FROM nodes n JOIN users u ON u.id = n.user_id WHERE n.id = ?')
      .get(row.recipient_node_id) as { name: string; email: string } | undefined;
    return { recipient_node_id: row.recipient_node_id, node_name: node?.name ?? null, owner_email: node?.email ?? null, created_at: iso(row.created_at) };
  };

  r.get('/api/documents/:id/shares', (request, user) => {
    const doc = owned(user, paramsOf(request).id);
    const rows = db.prepare('SELECT recipient_node_id, created_at FROM shares WHERE document_id = ? ORDER BY created_at').all(doc.id) as {
      recipient_node_id: string;
      created_at: number;
    }[];
    return { shares: rows.map(shareRecord) };
  });

  r.post('/api/documents/:id/share', (request, user, reply) => {
    const doc = owned(user, paramsOf(request).id);
    const body = bodyOf(request);
    const recipient = text(body, 'recipient_node_id');
    if (!shareTargets(core, user).some((t) => t.node_id === recipient)) {
      throw new HttpError(403, 'Il nodo destinatario non è tra i nodi con cui puoi condividere.');
    }
    const ct = unb64(body.kem_ciphertext);
    const nonce = unb64(body.wrap_nonce);
    const wrapped = unb64(body.wrapped_data_key);
    if (ct?.length !== 1088 || nonce?.length !== 12 || !wrapped || wrapped.length < 32) {
      throw new HttpError(400, 'Blocco di chiave ML-KEM-768 non valido.');
    }
    const block = {
      kem_algorithm: 'ML-KEM-768',
      kem_ciphertext: body.kem_ciphertext,
      wrapped_data_key: body.wrapped_data_key,
      wrap_nonce: body.wrap_nonce,
      recipient_node_id: recipient,
      recipient_key_origin: 'node-shared',
    };
    const now = core.now();
    db.prepare(
      `INSERT INTO shares (document_id, recipient_node_id, block, created_at) VALUES (?, ?, ?, ?)
       ON CONFLICT (document_id, recipient_node_id) DO UPDATE SET block = excluded.block, created_at = excluded.created_at`,
    ).run(doc.id, recipient, JSON.stringify(block), now);
    reply.code(201);
    return { share: shareRecord({ recipient_node_id: recipient, created_at: now }) };
  });

  r.delete('/api/documents/:id/share/:nodeId', (request, user) => {
    const { id, nodeId } = paramsOf(request);
    const doc = owned(user, id);
    const res = db.prepare('DELETE FROM shares WHERE document_id = ? AND recipient_node_id = ?').run(doc.id, nodeId);
    if (res.changes === 0) throw new HttpError(404, 'Condivisione non trovata.');
    return { status: 'unshared' };
  });

  r.post('/api/envelope/decrypt-text', (request, user) => {
    const envelope = bodyOf(request).envelope as Record<string, unknown> | undefined;
    const id = envelope && typeof envelope.document_id === 'string' ? envelope.document_id : '';
    if (!id) throw new HttpError(400, 'Envelope non riconosciuto da questo core.');
    const doc = readable(user, id);
    const key = unsealKey(core.escrowKey, doc.sealed_key);
    const sealed = store.sizeOf(doc.id) === null ? new Uint8Array(contentOf(doc.id)) : unb64(readFileSync(store.pathOf(doc.id), 'latin1'))!;
    const plain = aeadOpen(key, unb64(doc.content_nonce)!, sealed);
    key.fill(0);
    return { text: Buffer.from(plain).toString('utf8'), filename: doc.name, content_type: doc.content_type };
  });

  // Document space: personal folders and the folders of the user's organisations.
  r.get('/api/docspace/tree', (_request, user) => {
    const companyIds = companiesOf(core, user.id).map((c) => c.id);
    const folders = db
      .prepare(
        `SELECT * FROM folders WHERE (scope = 'personal' AND owner_id = ?)
         OR (scope = 'organization' AND company_id IN (${companyIds.map(() => '?').join(',') || "''"}))
         ORDER BY name`,
      )
      .all(user.id, ...companyIds) as FolderRow[];
    return { folders: folders.map(folderRecord) };
  });

  r.post('/api/docspace/folders', (request, user, reply) => {
    const body = bodyOf(request);
    const name = stripUnshown(text(body, 'name'));
    if (!name) throw new HttpError(400, 'Il nome della cartella non può essere vuoto.');
    if (name.length > 128) throw new HttpError(400, 'Nome della cartella troppo lungo.');
    const scope = text(body, 'scope') || 'personal';
    if (scope !== 'personal' && scope !== 'organization') throw new HttpError(400, 'Ambito della cartella non valido.');
    let companyId: string | null = null;
    if (scope === 'organization') {
      companyId = text(body, 'company_id');
      if (!companyId) throw new HttpError(400, 'Organizzazione mancante per una cartella condivisa.');
      if (!companiesOf(core, user.id).some((c) => c.id === companyId)) throw new HttpError(403, 'Non fai parte di questa organizzazione.');
    }
    const parentId = text(body, 'parent_id') || null;
    if (parentId) {
      const parent = folderFor(core, user, parentId);
      if (parent.scope !== scope || parent.company_id !== companyId) throw new HttpError(400, 'La cartella madre appartiene a un altro spazio.');
    }
    const folder: FolderRow = { id: newId(), name, parent_id: parentId, scope, owner_id: user.id, company_id: companyId, created_at: core.now() };
    db.prepare(
      'INSERT INTO folders (id, name, parent_id, scope, owner_id, company_id, created_at) VALUES (@id, @name, @parent_id, @scope, @owner_id, @company_id, @created_at)',
    ).run(folder);
    reply.code(201);
    return { folder: folderRecord(folder) };
  });

  r.patch('/api/docspace/folders/:id', (request, user) => {
    const folder = ownFolder(core, user, paramsOf(request).id);
    const name = stripUnshown(text(bodyOf(request), 'name'));
    if (!name) throw new HttpError(400, 'Il nome della cartella non può essere vuoto.');
    const kept = cutText(name, 128);
    db.prepare('UPDATE folders SET name = ? WHERE id = ?').run(kept, folder.id);
    return { folder: folderRecord({ ...folder, name: kept }) };
  });

  r.delete('/api/docspace/folders/:id', (request, user) => {
    const folder = ownFolder(core, user, paramsOf(request).id);
    db.prepare('DELETE FROM folders WHERE id = ?').run(folder.id);
    return { status: 'deleted', folder_id: folder.id };
  });

  r.get('/api/org/tree', (_request, user) => ({
    companies: companiesOf(core, user.id).map((c) => ({
      ...c,
      members_count: (db.prepare('SELECT COUNT(*) AS n FROM company_members WHERE company_id = ?').get(c.id) as { n: number }).n,
    })),
  }));
}

/** Test-mode helper: an organisation with the given member accounts. */
export function createCompany(core: Core, name: string, memberEmails: string[]) {
  const id = newId();
  core.db.prepare('INSERT INTO companies (id, name) VALUES (?, ?)').run(id, name);
  for (const email of memberEmails) {
    const u = core.db.prepare('SELECT id FROM users WHERE email = ?').get(email) as { id: string } | undefined;
    if (!u) throw new HttpError(404, `unknown account ${email}`);
    core.db.prepare('INSERT INTO company_members (company_id, user_id) VALUES (?, ?)').run(id, u.id);
  }
  return { id, name };
}
