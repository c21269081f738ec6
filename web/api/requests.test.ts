// Request shapes of every REST function against a scripted core on 127.0.0.1: method, path,
// query and body as sent, and what each function makes of the reply.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startStubCore, type StubCore, type StubRoute } from './testing/stubCore';
import { Scope } from '../sender/scope';

const bridge = vi.hoisted(() => ({
  loadCredentials: vi.fn(async () => null),
  saveSession: vi.fn(),
  saveCredentials: vi.fn(),
  loadNodeIdentity: vi.fn(async () => ({ id: 'n1' })),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

// Deterministic stand-ins: every "ciphertext" is "ct:" followed by the plain text.
const crypto = vi.hoisted(() => {
  const wrap = (to: string) => ({ kem_ciphertext: `kc-${to}`, wrap_nonce: `wn-${to}`, wrapped_key: `wk-${to}` });
  return {
    setEnvelopeFallback: vi.fn(),
    generateDeviceIdentity: vi.fn(async () => ({ publicKemKey: 'KEM-PK', publicSigningKey: 'SIG-PK' })),
    signNodeChallenge: vi.fn(async (text: string) => `sig(${text})`),
    encryptMeshPayload: vi.fn(async (sender: string, recipient: string, _key: string, text: string) => ({
      kem_algorithm: 'ML-KEM-768', ...wrap(recipient), content_nonce: 'cn', ciphertext: `ct:${text}`,
      sender_kem_ciphertext: `kc-${sender}`, sender_wrap_nonce: `wn-${sender}`, sender_wrapped_key: `wk-${sender}`,
      signature: 'msig',
    })),
    encryptGroupMeshPayload: vi.fn(async (_g: string, sender: string, members: Array<{ node_id: string }>, text: string) => ({
      kem_algorithm: 'ML-KEM-768', content_nonce: 'cn', ciphertext: `ct:${text}`,
      recipients: [sender, ...members.map((m) => m.node_id)].map((id) => ({ node_id: id, kem_algorithm: 'ML-KEM-768', ...wrap(id) })),
      signature: 'gsig',
    })),
    createVoiceCallOffer: vi.fn(async (caller: string, callee: string) => ({
      kem_algorithm: 'ML-KEM-768', ...wrap(callee), caller_kem_ciphertext: `kc-${caller}`,
      caller_wrap_nonce: `wn-${caller}`, caller_wrapped_key: `wk-${caller}`, offer_signature: 'osig',
      sessionKey: new Uint8Array([1, 2]), fingerprint: 'FP',
    })),
    createGroupVoiceCallOffer: vi.fn(async (_g: string, caller: string) => ({
      kem_algorithm: 'ML-KEM-768', ...wrap(caller), caller_kem_ciphertext: `kc-${caller}`,
      caller_wrap_nonce: `wn-${caller}`, caller_wrapped_key: `wk-${caller}`,
      recipients: [{ node_id: caller, recipient_node_id: caller, kem_algorithm: 'ML-KEM-768', ...wrap(caller) }],
      offer_signature: 'gosig', sessionKey: new Uint8Array([3]), fingerprint: 'GFP',
    })),
    deriveVoiceCallSessionKey: vi.fn(async () => ({ sessionKey: new Uint8Array([9]), fingerprint: 'AFP' })),
    signVoiceCallAnswer: vi.fn(async (callId: string, me: string) => `asig(${callId}:${me})`),
    releaseCallKey: vi.fn(),
  };
});
vi.mock('../crypto/pqcCrypto', () => ({ pqcCrypto: crypto }));

let core: StubCore;
let api: typeof import('./index');

beforeAll(async () => {
  core = await startStubCore();
  vi.stubEnv('VITE_CORE_BASE_URL', core.url);
  api = await import('./index');
  // Loading the modules is the slow part on a busy machine; allow for it.
}, 60_000);
afterAll(() => core.close());
beforeEach(() => {
  core.reset();
  vi.clearAllMocks();
});

type Sent = { key: string; query?: Record<string, string>; body?: unknown };
interface Row {
  name: string;
  run: () => Promise<unknown>;
  replies?: Record<string, StubRoute>;
  sent: Sent[];
  result?: unknown;
}

/** Runs one row: the requests must match in order (query and body exactly), then the result. */
async function check(row: Row) {
  for (const [key, answer] of Object.entries(row.replies ?? {})) core.route(key, answer);
  const result = await row.run();
  expect(core.requests.map((r) => ({ key: `${r.method} ${r.path}`, query: r.query, body: r.body }))).toEqual(
    row.sent.map((s) => ({ key: s.key, query: s.query ?? {}, body: s.body })),
  );
  if ('result' in row) expect(result).toEqual(row.result);
}

const peer = { node_id: 'p1', kem_public_key: 'PK-p1' };
const group = { id: 'g1', members: [{ node_id: 'm1', kem_public_key: 'PK-m1' }] };
const meshFields = (to: string, text: string, from = 'n1') => ({
  kem_algorithm: 'ML-KEM-768', kem_ciphertext: `kc-${to}`, wrap_nonce: `wn-${to}`, wrapped_key: `wk-${to}`,
  content_nonce: 'cn', ciphertext: `ct:${text}`, sender_kem_ciphertext: `kc-${from}`,
  sender_wrap_nonce: `wn-${from}`, sender_wrapped_key: `wk-${from}`, signature: 'msig',
});
const groupFields = (text: string) => ({
  kem_algorithm: 'ML-KEM-768', content_nonce: 'cn', ciphertext: `ct:${text}`,
  recipients: ['n1', 'm1'].map((id) => ({ node_id: id, kem_algorithm: 'ML-KEM-768', kem_ciphertext: `kc-${id}`, wrap_nonce: `wn-${id}`, wrapped_key: `wk-${id}` })),
  signature: 'gsig',
});

describe('account and contact requests', () => {
  const rows: Row[] = [
    { name: 'checkNickname', run: () => api.checkNickname('ana'), replies: { 'GET /api/auth/check-nickname': { body: { available: true } } },
      sent: [{ key: 'GET /api/auth/check-nickname', query: { nickname: 'ana' } }], result: { available: true } },
    { name: 'registerAccount trims all but the password',
      run: () => api.registerAccount({ firstName: ' Ana ', lastName: ' Bi ', email: ' a@x.org ', nickname: ' ana ', password: ' pw ' }),
      sent: [{ key: 'POST /api/auth/register', body: { first_name: 'Ana', last_name: 'Bi', email: 'a@x.org', nickname: 'ana', password: ' pw ' } }] },
    { name: 'fetchCurrentUser', run: () => api.fetchCurrentUser(), replies: { 'GET /api/auth/me': { body: { id: 'u1', email: 'a@x' } } },
      sent: [{ key: 'GET /api/auth/me' }], result: { id: 'u1', email: 'a@x' } },
    { name: 'changePassword', run: () => api.changePassword('old', 'new', 'a@x'),
      sent: [{ key: 'POST /api/auth/change-password', body: { current_password: 'old', new_password: 'new' } }] },
    { name: 'deleteAccount', run: () => api.deleteAccount(), sent: [{ key: 'DELETE /api/auth/account' }] },
    { name: 'requestEnrollToken sends no body', run: () => api.requestEnrollToken(), sent: [{ key: 'POST /api/auth/request-enroll-token' }] },
    { name: 'listFriends fills absent lists', run: () => api.listFriends(),
      replies: { 'GET /api/friends/list': { body: { friends: [{ friendship_id: 'f1' }] } } },
      sent: [{ key: 'GET /api/friends/list' }],
      result: { friends: [{ friendship_id: 'f1' }], incoming_requests: [], outgoing_requests: [] } },
    { name: 'searchUsers trims the query', run: () => api.searchUsers('  ana '),
      replies: { 'GET /api/friends/search': { body: { results: [{ nickname: 'ana' }] } } },
      sent: [{ key: 'GET /api/friends/search', query: { q: 'ana' } }], result: [{ nickname: 'ana' }] },
    { name: 'searchUsers of blanks sends nothing', run: () => api.searchUsers('   '), sent: [], result: [] },
    { name: 'searchUsers without results', run: () => api.searchUsers('x'),
      sent: [{ key: 'GET /api/friends/search', query: { q: 'x' } }], result: [] },
    { name: 'sendFriendRequest keeps a leading @', run: () => api.sendFriendRequest(' @ana '),
      replies: { 'POST /api/friends/request': { body: { peer_nickname: 'ana' } } },
      sent: [{ key: 'POST /api/friends/request', body: { nickname: '@ana' } }], result: { peer_nickname: 'ana' } },
    { name: 'acceptFriendRequest encodes the id', run: () => api.acceptFriendRequest('f/1?x'),
      sent: [{ key: 'POST /api/friends/f%2F1%3Fx/accept' }] },
    { name: 'removeFriendship', run: () => api.removeFriendship('f1'), sent: [{ key: 'DELETE /api/friends/f1' }] },
  ];
  it.each(rows)('$name', check);

  it.each([
    ['requestEnrollToken', () => api.requestEnrollToken()],
    ['acceptFriendRequest', () => api.acceptFriendRequest('f1')],
  ])('%s posts neither a body nor a content type', async (_name, run) => {
    await run();
    expect(core.requests[0].raw.length).toBe(0);
    expect(core.requests[0].headers['content-type']).toBeUndefined();
  });

  it('changePassword stores the new credentials', async () => {
    await api.changePassword('old', 'new', 'a@x');
    expect(bridge.saveCredentials).toHaveBeenCalledWith({ email: 'a@x', password: 'new' });
  });

  it('a refused password change stores nothing', async () => {
    core.route('POST /api/auth/change-password', { status: 400, body: { detail: 'Password attuale errata' } });
    await expect(api.changePassword('bad', 'new', 'a@x')).rejects.toMatchObject({ response: { status: 400 } });
    expect(bridge.saveCredentials).not.toHaveBeenCalled();
  });
});

describe('document requests', () => {
  const block = { recipient_node_id: 'n2', kem_algorithm: 'ML-KEM-768' as const, kem_ciphertext: 'kc', wrapped_data_key: 'wdk', wrap_nonce: 'wn' };
  const rows: Row[] = [
    { name: 'listDocuments leaves out deleted entries and maps the rest', run: () => api.listDocuments(),
      replies: { 'GET /api/documents/list': { body: { documents: [{ id: 'd1', status: 'deleted' }, { id: 'd2', name: 'a.txt' }] } } },
      sent: [{ key: 'GET /api/documents/list' }],
      result: [expect.objectContaining({ id: 'd2', name: 'a.txt', status: 'encrypted' })] },
    { name: 'listDocuments without a list', run: () => api.listDocuments(), sent: [{ key: 'GET /api/documents/list' }], result: [] },
    { name: 'downloadEnvelope parses a text body', run: () => api.downloadEnvelope('d/1'),
      replies: { 'GET /api/documents/d%2F1/download-vlenv': { body: JSON.stringify({ metadata: { filename: 'a' } }) } },
      sent: [{ key: 'GET /api/documents/d%2F1/download-vlenv' }], result: { metadata: { filename: 'a' } } },
    { name: 'downloadEnvelope parses a body that is a JSON text of the envelope', run: () => api.downloadEnvelope('d1'),
      replies: { 'GET /api/documents/d1/download-vlenv': { body: JSON.stringify(JSON.stringify({ metadata: { filename: 'a' } })) } },
      sent: [{ key: 'GET /api/documents/d1/download-vlenv' }], result: { metadata: { filename: 'a' } } },
    { name: 'downloadEnvelope of an object body', run: () => api.downloadEnvelope('d1'),
      replies: { 'GET /api/documents/d1/download-vlenv': { body: { metadata: { filename: 'a' } } } },
      sent: [{ key: 'GET /api/documents/d1/download-vlenv' }], result: { metadata: { filename: 'a' } } },
    { name: 'moveDocument to the top level', run: () => api.moveDocument('d1', null),
      sent: [{ key: 'PATCH /api/documents/d1/folder', body: { folder_id: null } }] },
    { name: 'moveDocument into a folder', run: () => api.moveDocument('d1', 'f2'),
      sent: [{ key: 'PATCH /api/documents/d1/folder', body: { folder_id: 'f2' } }] },
    { name: 'renameDocument cleans the name', run: () => api.renameDocument('d1', 'C:\\tmp\\plan%20B.pdf'),
      sent: [{ key: 'PATCH /api/documents/d1/rename', body: { name: 'plan B.pdf' } }] },
    { name: 'deleteDocument', run: () => api.deleteDocument('../d1'), sent: [{ key: 'DELETE /api/documents/..%2Fd1' }], result: undefined },
    { name: 'listShareTargets', run: () => api.listShareTargets(),
      replies: { 'GET /api/documents/share-targets': { body: { targets: [{ node_id: 'n2' }] } } },
      sent: [{ key: 'GET /api/documents/share-targets' }], result: [{ node_id: 'n2' }] },
    { name: 'listDocumentShares without shares', run: () => api.listDocumentShares('d1'),
      sent: [{ key: 'GET /api/documents/d1/shares' }], result: [] },
    { name: 'shareDocument', run: () => api.shareDocument('d1', block),
      replies: { 'POST /api/documents/d1/share': { body: { share: { recipient_node_id: 'n2' } } } },
      sent: [{ key: 'POST /api/documents/d1/share', body: block }], result: { recipient_node_id: 'n2' } },
    { name: 'unshareDocument', run: () => api.unshareDocument('d1', 'n/2'), sent: [{ key: 'DELETE /api/documents/d1/share/n%2F2' }] },
    { name: 'createFolder in the personal space', run: () => api.createFolder(' A ', 'personal', null, 'c1'),
      replies: { 'POST /api/docspace/folders': { body: { folder: { id: 'f9' } } } },
      sent: [{ key: 'POST /api/docspace/folders', body: { name: ' A ', scope: 'personal', parent_id: null, company_id: null } }],
      result: { id: 'f9' } },
    { name: 'createFolder in the organisation', run: () => api.createFolder('B', 'organization', 'f1', 'c1'),
      sent: [{ key: 'POST /api/docspace/folders', body: { name: 'B', scope: 'organization', parent_id: 'f1', company_id: 'c1' } }] },
    { name: 'createFolder in an organisation without company', run: () => api.createFolder('C', 'organization', null, undefined),
      sent: [{ key: 'POST /api/docspace/folders', body: { name: 'C', scope: 'organization', parent_id: null } }] },
    { name: 'renameFolder trims', run: () => api.renameFolder('f1', ' N '), sent: [{ key: 'PATCH /api/docspace/folders/f1', body: { name: 'N' } }] },
    { name: 'deleteFolder', run: () => api.deleteFolder('f1'), sent: [{ key: 'DELETE /api/docspace/folders/f1' }] },
    { name: 'decrypt-text sends the whole envelope', run: () => api.decryptEnvelopeOnCore({ metadata: { filename: 'a' }, extra: 1 }),
      replies: { 'POST /api/envelope/decrypt-text': { body: { text: 'QUJD' } } },
      sent: [{ key: 'POST /api/envelope/decrypt-text', body: { envelope: { metadata: { filename: 'a' }, extra: 1 } } }],
      result: { text: 'QUJD' } },
  ];
  it.each(rows)('$name', check);

  it('registers the core decryption as the envelope fallback', async () => {
    vi.resetModules();
    await import('./envelope');
    expect(crypto.setEnvelopeFallback).toHaveBeenCalledWith(expect.any(Function));
  });

  it.each([
    ['no filename or name', {}, { name: 'document' }],
    ['a path with an escape', { original_filename: 'C:\\docs\\plan%20B.pdf', name: 'x' }, { name: 'plan B.pdf' }],
    ['empty original name', { original_filename: '', name: 'b.txt' }, { name: 'b.txt' }],
    ['size 0 is kept', { original_size: 0, size: 512 }, { size: 0 }],
    ['size falls back', { original_size: null, size: 512 }, { size: 512 }],
    ['no sizes', {}, { size: 0 }],
    ['shares_count as text', { shares_count: '3' }, { sharesCount: 0 }],
    ['content_type that is not a text', { content_type: { type: 'text/plain' } }, { mimeType: 'application/octet-stream' }],
    ['defaults', { created_at: 't0' },
      { updatedAt: 't0', createdAt: 't0', owner: 'Vault', mimeType: 'application/octet-stream', status: 'encrypted',
        folderId: null, sharedWithMe: false, sharesCount: 0, sha256: null, kemAlgorithm: 'ML-KEM-768' }],
    ['given fields', { updated_at: 't1', created_at: 't0', owner_email: 'a@x', content_type: 'text/plain', folder_id: 'f1',
      shared_with_me: 1, shares_count: 2, sha256: 'ab', kem_algorithm: 'K' },
      { updatedAt: 't1', owner: 'a@x', mimeType: 'text/plain', folderId: 'f1', sharedWithMe: true, sharesCount: 2, sha256: 'ab', kemAlgorithm: 'K' }],
    ['original hash first', { original_sha256: 'aa', sha256: 'bb' }, { sha256: 'aa' }],
  ])('toDocumentItem: %s', (_name, entry, expected) => {
    expect(api.toDocumentItem({ id: 'd1', ...entry })).toMatchObject(expected);
  });

  it.each([
    ['owner in another case', { owner: 'Ana@X.org' }, 'ana@x.org', true],
    ['shared with me', { owner: 'ana@x.org', sharedWithMe: true }, 'ana@x.org', false],
    ['no user e-mail', { owner: 'Vault' }, '', false],
    ['blanks are not trimmed', { owner: ' ana@x.org' }, 'ana@x.org', false],
    ['another owner', { owner: 'bob@x.org' }, 'ana@x.org', false],
  ])('isOwnDocument: %s', (_name, fields, email, expected) => {
    const item = { ...api.toDocumentItem({ id: 'd1' }), ...fields };
    expect(api.isOwnDocument(item, email)).toBe(expected);
  });

  it.each([
    ['with a folder', 'f1', { node_id: 'n1', folder_id: 'f1' }],
    ['at the top level', null, { node_id: 'n1' }],
  ])('uploadDocument %s sends the file as one multipart part', async (_name, folderId, query) => {
    core.route('POST /api/documents/encrypt-for-node', { body: { document: { id: 'd7' } } });
    const file = new File([new Uint8Array([0x25, 0x50, 0x44, 0x46, 0x00, 0xff])], 'C:\\docs\\a%20b.pdf', { type: 'application/pdf' });
    await expect(api.uploadDocument('n1', file, folderId)).resolves.toEqual({ id: 'd7' });
    const [req] = core.requests;
    expect(`${req.method} ${req.path}`).toBe('POST /api/documents/encrypt-for-node');
    expect(req.query).toEqual(query);
    expect(req.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    const raw = req.raw.toString('latin1');
    expect(raw).toContain('name="file"; filename="a b.pdf"');
    expect(raw).toContain('%PDF\u0000\u00ff');
    expect(raw.match(/Content-Disposition/g)).toHaveLength(1);
  });

  it('downloadEnvelope streams with the client\'s sign-in, and reads an error reply like any request', async () => {
    api.setAuthToken('tok-1');
    try {
      core.route('GET /api/documents/d1/download-vlenv', { body: { content_encryption: { nonce: 'TjEy', ciphertext: 'QUJD' } } });
      const envelope = await api.downloadEnvelope('d1', 10);
      expect(new TextDecoder().decode(envelope.content_encryption!.ciphertext as Uint8Array)).toBe('QUJD');
      expect(core.requests[0].headers.authorization).toBe('Bearer tok-1');
      core.route('GET /api/documents/d2/download-vlenv', { status: 404, body: { detail: 'Documento non trovato' } });
      await expect(api.downloadEnvelope('d2')).rejects.toMatchObject({
        coreReply: 'status',
        response: { status: 404, data: { detail: 'Documento non trovato' } },
      });
    } finally {
      api.setAuthToken(null);
    }
  });

  it('fetchDocspaceTree absorbs a failing organisation tree but not a failing folder tree', async () => {
    core.route('GET /api/docspace/tree', { body: { folders: [{ id: 'f1' }] } });
    core.route('GET /api/org/tree', { status: 404 });
    await expect(api.fetchDocspaceTree()).resolves.toEqual({ folders: [{ id: 'f1' }], companies: [], hasOrganization: false });

    core.route('GET /api/org/tree', { body: { companies: [{ id: 'c1' }] } });
    await expect(api.fetchDocspaceTree()).resolves.toEqual({ folders: [{ id: 'f1' }], companies: [{ id: 'c1' }], hasOrganization: true });

    core.route('GET /api/docspace/tree', { status: 500 });
    core.route('GET /api/org/tree', { body: { companies: [{ id: 'c1' }] }, delayMs: 300 });
    const started = performance.now();
    await expect(api.fetchDocspaceTree()).rejects.toMatchObject({ response: { status: 500 } });
    // The failure is reported once both replies are in, never with a request still on its way.
    expect(performance.now() - started).toBeGreaterThanOrEqual(290);
  });

  it('fetchDocspaceTree sends both requests before either answers', async () => {
    core.route('GET /api/docspace/tree', { body: {}, delayMs: 400 });
    core.route('GET /api/org/tree', { body: {}, delayMs: 400 });
    await expect(api.fetchDocspaceTree()).resolves.toEqual({ folders: [], companies: [], hasOrganization: false });
    const [tree] = core.sent('GET /api/docspace/tree');
    const [org] = core.sent('GET /api/org/tree');
    expect(Math.abs(org.at - tree.at)).toBeLessThan(400);
  });
});

describe('mesh requests', () => {
  const rows: Row[] = [
    { name: 'listPeers with a node', run: () => api.listPeers('n1'),
      replies: { 'GET /api/mesh/peers': { body: { peers: [{ node_id: 'p1' }] } } },
      sent: [{ key: 'GET /api/mesh/peers', query: { my_node_id: 'n1' } }], result: [{ node_id: 'p1' }] },
    { name: 'listPeers without a node', run: () => api.listPeers(), sent: [{ key: 'GET /api/mesh/peers' }], result: [] },
    { name: 'listMessages first page', run: () => api.listMessages('n1', 'p1'),
      sent: [{ key: 'GET /api/mesh/messages', query: { node_id: 'n1', peer_node_id: 'p1', omit_parcel_ciphertext: 'true', limit: '10' } }],
      result: { messages: [], hasMore: false } },
    { name: 'listMessages older page', run: () => api.listMessages('n1', 'p1', { limit: 5, before: '2026-01-01T00:00:00Z' }),
      sent: [{ key: 'GET /api/mesh/messages', query: { node_id: 'n1', peer_node_id: 'p1', omit_parcel_ciphertext: 'true', limit: '5', before: '2026-01-01T00:00:00Z' } }] },
    { name: 'getMessage', run: () => api.getMessage('m1', 'n1'),
      replies: { 'GET /api/mesh/messages/m1': { body: { message: { id: 'm1', ciphertext: 'c' } } } },
      sent: [{ key: 'GET /api/mesh/messages/m1', query: { node_id: 'n1' } }], result: { id: 'm1', ciphertext: 'c' } },
    { name: 'sendChatMessage', run: () => api.sendChatMessage('n1', peer, 'ciao'),
      replies: { 'POST /api/mesh/send': { body: { message: { id: 'm2' } } } },
      sent: [{ key: 'POST /api/mesh/send', body: { sender_node_id: 'n1', recipient_node_id: 'p1', message_type: 'chat', ...meshFields('p1', 'ciao') } }],
      result: { id: 'm2' } },
    { name: 'editChatMessage', run: () => api.editChatMessage('m1', 'n1', peer, 'nuovo'),
      replies: { 'PUT /api/mesh/messages/m1': { body: { message: { id: 'm1' } } } },
      sent: [{ key: 'PUT /api/mesh/messages/m1', body: { node_id: 'n1', sender_node_id: 'n1', ...meshFields('p1', 'nuovo') } }],
      result: { id: 'm1' } },
    { name: 'deleteMessage', run: () => api.deleteMessage('m1', 'n1'),
      sent: [{ key: 'DELETE /api/mesh/messages/m1', query: { node_id: 'n1' } }], result: undefined },
    { name: 'listGroups', run: () => api.listGroups('n1'), sent: [{ key: 'GET /api/mesh/groups', query: { node_id: 'n1' } }], result: [] },
    { name: 'createGroup trims the name', run: () => api.createGroup(' Team ', 'n1', ['a', 'b']),
      replies: { 'POST /api/mesh/groups': { body: { group: { id: 'g1' } } } },
      sent: [{ key: 'POST /api/mesh/groups', body: { name: 'Team', creator_node_id: 'n1', member_node_ids: ['a', 'b'] } }],
      result: { id: 'g1' } },
    { name: 'deleteOrLeaveGroup', run: () => api.deleteOrLeaveGroup('g1', 'n1'),
      sent: [{ key: 'DELETE /api/mesh/groups/g1', query: { node_id: 'n1' } }] },
    { name: 'listGroupMessages', run: () => api.listGroupMessages('g 1', 'n1', { before: 't' }),
      sent: [{ key: 'GET /api/mesh/groups/g%201/messages', query: { node_id: 'n1', omit_parcel_ciphertext: 'true', limit: '10', before: 't' } }] },
    { name: 'getGroupMessage', run: () => api.getGroupMessage('g1', 'm1', 'n1'),
      sent: [{ key: 'GET /api/mesh/groups/g1/messages/m1', query: { node_id: 'n1' } }] },
    { name: 'sendGroupChatMessage', run: () => api.sendGroupChatMessage(group, 'n1', 'ciao'),
      replies: { 'POST /api/mesh/groups/g1/send': { body: { message: { id: 'gm' } } } },
      sent: [{ key: 'POST /api/mesh/groups/g1/send', body: { sender_node_id: 'n1', message_type: 'chat', ...groupFields('ciao') } }],
      result: { id: 'gm' } },
    { name: 'editGroupChatMessage', run: () => api.editGroupChatMessage(group, 'm1', 'n1', 'x'),
      sent: [{ key: 'PUT /api/mesh/groups/g1/messages/m1', body: { node_id: 'n1', sender_node_id: 'n1', ...groupFields('x') } }] },
    { name: 'deleteGroupMessage', run: () => api.deleteGroupMessage('g1', 'm1', 'n1'),
      sent: [{ key: 'DELETE /api/mesh/groups/g1/messages/m1', query: { node_id: 'n1' } }] },
    { name: 'dictateAudio', run: () => api.dictateAudio('UklGRg=='),
      replies: { 'POST /api/mesh/dictate': { body: { text: '  ciao mondo ' } } },
      sent: [{ key: 'POST /api/mesh/dictate', body: { audio_base64: 'UklGRg==', language: 'it-IT' } }], result: 'ciao mondo' },
    { name: 'dictateAudio of blanks', run: () => api.dictateAudio('A', 'it-IT'),
      replies: { 'POST /api/mesh/dictate': { body: { text: '   ' } } },
      sent: [{ key: 'POST /api/mesh/dictate', body: { audio_base64: 'A', language: 'it-IT' } }], result: '' },
  ];
  it.each(rows)('$name', check);

  it('encrypts 1:1 messages for the peer and group messages for the members', async () => {
    await api.sendChatMessage('n1', peer, 'ciao');
    expect(crypto.encryptMeshPayload).toHaveBeenCalledWith('n1', 'p1', 'PK-p1', 'ciao');
    await api.sendGroupChatMessage(group, 'n1', 'ciao');
    expect(crypto.encryptGroupMeshPayload).toHaveBeenCalledWith('g1', 'n1', group.members, 'ciao');
  });

  it.each([
    ['10 messages without has_more', undefined, 10, true],
    ['9 messages without has_more', undefined, 9, false],
    ['has_more false with a full page', false, 10, false],
    ['has_more true with few messages', true, 2, true],
    ['has_more as text', 'true', 3, false],
  ])('hasMore: %s', async (_name, hasMore, count, expected) => {
    const messages = Array.from({ length: count }, (_, i) => ({ id: `m${i}` }));
    for (const key of ['GET /api/mesh/messages', 'GET /api/mesh/groups/g1/messages']) {
      core.route(key, { body: { messages, has_more: hasMore } });
    }
    const page = await api.listMessages('n1', 'p1');
    expect(page).toEqual({ messages, hasMore: expected });
    expect((await api.listGroupMessages('g1', 'n1')).hasMore).toBe(expected);
  });

  it.each([
    [75, 'audio/wav', 'Messaggio Vocale (1:15).wav'],
    [59, 'audio/webm;codecs=opus', 'Messaggio Vocale (0:59).webm'],
    [1, 'audio/mp4', 'Messaggio Vocale (0:01).m4a'],
    [600, 'audio/ogg', 'Messaggio Vocale (10:00).webm'],
  ])('voice file name for %i s of %s', (seconds, type, name) => {
    expect(api.voiceMessageFilename(seconds, type)).toBe(name);
  });

  const parsedContent = (body: unknown) => JSON.parse((body as { ciphertext: string }).ciphertext.slice(3));

  it.each([
    ['to a peer', () => api.sendVelparcelFile('n1', peer, untyped()), 'POST /api/mesh/send', { recipient_node_id: 'p1' }],
    ['to a group', () => api.sendGroupVelparcelFile(group, 'n1', untyped()), 'POST /api/mesh/groups/g1/send', {}],
  ])('an attachment %s carries the file only inside the ciphertext', async (_name, send, key, routing) => {
    core.route(key, { body: { message: { id: 'a1' } } });
    await expect(send()).resolves.toEqual({ id: 'a1' });
    const [req] = core.sent(key);
    const body = req.body as Record<string, unknown>;
    expect(body).toMatchObject({ sender_node_id: 'n1', message_type: 'velparcel', ...routing,
      metadata: { filename: 'a b.bin', mime_type: 'application/octet-stream', size: 3 } });
    const content = parsedContent(body);
    expect(Object.keys(content)).toEqual(['filename', 'mimeType', 'size', 'base64']);
    expect(content).toEqual({ filename: 'a b.bin', mimeType: 'application/octet-stream', size: 3, base64: 'AQID' });
    expect(JSON.stringify(body.metadata)).not.toContain('AQID');
  });

  it.each([
    ['to a peer', (r: import('./mesh').VoiceRecordingInput) => api.sendVoiceMessage('n1', peer, r), 'POST /api/mesh/send'],
    ['to a group', (r: import('./mesh').VoiceRecordingInput) => api.sendGroupVoiceMessage(group, 'n1', r), 'POST /api/mesh/groups/g1/send'],
  ])('a voice message %s is named, encrypted and its audio wiped before sending', async (_name, send, key) => {
    let bytesAtSend: number[] = [];
    core.route(key, () => {
      bytesAtSend = Array.from(recording.bytes);
      return { body: { message: { id: 'v1' } } };
    });
    const recording = { bytes: new Uint8Array([5, 6, 7, 8]), mimeType: 'audio/webm', durationSec: 59, waveform: [0.2, 0.5] };
    await send(recording);
    expect(bytesAtSend).toEqual([0, 0, 0, 0]);
    const body = core.sent(key)[0].body as Record<string, unknown>;
    const filename = 'Messaggio Vocale (0:59).webm';
    expect(body).toMatchObject({ message_type: 'velparcel',
      metadata: { filename, mime_type: 'audio/webm', size: 4, is_voice: true, duration_sec: 59, waveform: [0.2, 0.5] } });
    const content = parsedContent(body);
    expect(Object.keys(content)).toEqual(['isVoice', 'filename', 'mimeType', 'size', 'durationSec', 'waveform', 'base64']);
    expect(content).toMatchObject({ isVoice: true, filename, size: 4, base64: 'BQYHCA==' });
  });
});

describe('time limits', () => {
  it.each([
    ['an ordinary request', () => api.listDocuments(), 25_000],
    ['a 1 MiB upload', () => api.uploadDocument('n1', new File([new Uint8Array(1 << 20)], 'big.bin')), 29_000],
    ['a 1 MiB attachment', () => api.sendVelparcelFile('n1', peer, new File([new Uint8Array(1 << 20)], 'big.bin')), 25_000 + 6_000],
    ['a voice message', () => api.sendVoiceMessage('n1', peer, { bytes: new Uint8Array(10), mimeType: 'audio/wav', durationSec: 1, waveform: [] }), 26_000],
  ])('%s', async (_name, run, atLeast) => {
    const limits: Array<number | undefined> = [];
    const id = api.ApiClient.interceptors.request.use((config) => {
      limits.push(config.timeout);
      return config;
    });
    try {
      await run();
    } finally {
      api.ApiClient.interceptors.request.eject(id);
    }
    expect(limits).toHaveLength(1);
    expect(limits[0]).toBeGreaterThanOrEqual(atLeast);
    if (atLeast === 25_000) expect(limits[0]).toBe(25_000);
  });
});

function untyped(): File {
  return new File([new Uint8Array([1, 2, 3])], 'dir/a%20b.bin');
}

describe('call requests', () => {
  const offerKeys = (to: string) => ({
    kem_algorithm: 'ML-KEM-768', kem_ciphertext: `kc-${to}`, wrap_nonce: `wn-${to}`, wrapped_key: `wk-${to}`,
    caller_kem_ciphertext: 'kc-n1', caller_wrap_nonce: 'wn-n1', caller_wrapped_key: 'wk-n1',
  });
  const rows: Row[] = [
    { name: 'getActiveCall with a call', run: () => api.getActiveCall('n1'),
      replies: { 'GET /api/mesh/calls/active': { body: { call: { id: 'c1' } } } },
      sent: [{ key: 'GET /api/mesh/calls/active', query: { node_id: 'n1' } }], result: { id: 'c1' } },
    { name: 'getActiveCall without a call', run: () => api.getActiveCall('n1'),
      sent: [{ key: 'GET /api/mesh/calls/active', query: { node_id: 'n1' } }], result: null },
    { name: 'startCall', run: () => api.startCall('n1', peer),
      replies: { 'POST /api/mesh/calls/offer': { body: { call: { id: 'c1', status: 'ringing' } } } },
      sent: [{ key: 'POST /api/mesh/calls/offer', body: { caller_node_id: 'n1', callee_node_id: 'p1', ...offerKeys('p1'), offer_signature: 'osig' } }],
      result: { id: 'c1', status: 'ringing', sessionKey: new Uint8Array([1, 2]), fingerprint: 'FP' } },
    { name: 'startGroupCall', run: () => api.startGroupCall('n1', group),
      replies: { 'POST /api/mesh/calls/offer': { body: { call: { id: 'c2' } } } },
      sent: [{ key: 'POST /api/mesh/calls/offer', body: {
        caller_node_id: 'n1', callee_node_id: 'group:g1', group_id: 'g1', ...offerKeys('n1'),
        recipients: [{ node_id: 'n1', recipient_node_id: 'n1', kem_algorithm: 'ML-KEM-768', kem_ciphertext: 'kc-n1', wrap_nonce: 'wn-n1', wrapped_key: 'wk-n1' }],
        offer_signature: 'gosig' } }],
      result: { id: 'c2', sessionKey: new Uint8Array([3]), fingerprint: 'GFP' } },
    { name: 'answerCall', run: () => api.answerCall({ id: 'c1', status: 'ringing', caller_node_id: 'p1', callee_node_id: 'n1' }, 'n1'),
      replies: { 'POST /api/mesh/calls/c1/answer': { body: { call: { id: 'c1', status: 'active' } } } },
      sent: [{ key: 'POST /api/mesh/calls/c1/answer', body: { node_id: 'n1', answer_signature: 'asig(c1:n1)' } }],
      result: { id: 'c1', status: 'active', sessionKey: new Uint8Array([9]), fingerprint: 'AFP' } },
    { name: 'hangupCall without a call in the reply', run: () => api.hangupCall('c1', 'n1'),
      sent: [{ key: 'POST /api/mesh/calls/c1/hangup', body: { node_id: 'n1' } }], result: null },
    { name: 'syncCallMedia without a frame', run: () => api.syncCallMedia('c1', 'n1', 0),
      replies: { 'POST /api/mesh/calls/c1/sync': { body: { status: 'active', frames: [] } } },
      sent: [{ key: 'POST /api/mesh/calls/c1/sync', body: { node_id: 'n1', after_seq: 0 } }], result: { status: 'active', frames: [] } },
    { name: 'syncCallMedia with a frame', run: () => api.syncCallMedia('c1', 'n1', 7, 'nn', 'cc'),
      sent: [{ key: 'POST /api/mesh/calls/c1/sync', body: { node_id: 'n1', after_seq: 7, nonce: 'nn', ciphertext: 'cc' } }] },
  ];
  it.each(rows)('$name', check);

  it('answerCall sends nothing when the call key cannot be derived', async () => {
    crypto.deriveVoiceCallSessionKey.mockRejectedValueOnce(new Error('Nessuna chiave di sessione PQC per questo nodo nella chiamata di gruppo.'));
    await expect(api.answerCall({ id: 'c1', status: 'ringing', caller_node_id: 'p1', callee_node_id: 'group:g1' }, 'n1')).rejects.toThrow('Nessuna chiave');
    expect(core.requests).toHaveLength(0);
  });

  it('answerCall wipes a key derived after its scope ended, sends nothing and never settles', async () => {
    const scope = new Scope();
    const key = new Uint8Array([9]);
    crypto.deriveVoiceCallSessionKey.mockImplementationOnce(async () => {
      scope.end('lock');
      return { sessionKey: key, fingerprint: 'AFP' };
    });
    let settled = false;
    api.answerCall({ id: 'c1', status: 'ringing', caller_node_id: 'p1', callee_node_id: 'n1' }, 'n1', scope).then(
      () => (settled = true),
      () => (settled = true),
    );
    await vi.waitFor(() => expect(crypto.releaseCallKey).toHaveBeenCalledWith(key));
    // A request sent after it: the answer, had it gone, would have been seen first.
    await api.hangupCall('c1', 'n1');
    expect(core.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /api/mesh/calls/c1/hangup']);
    expect(settled).toBe(false);
  });
});

describe('node requests', () => {
  const keyFields = { vl_public_key: 'SIG-PK', vl_algorithm: 'ML-DSA-65', kem_public_key: 'KEM-PK', kem_algorithm: 'ML-KEM-768' };
  const challenge = (message: string) => ({
    'POST /api/node-enrollment/challenge': { body: { challenge_id: 'ch1', message } },
    'POST /api/node-enrollment/challenge/verify': { body: { trust_status: 'verified' } },
  });

  beforeEach(() => vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' }));

  it('enrollNode sends the enrolment, proves the keys and builds the identity', async () => {
    core.route('POST /api/node-enrollment/enroll', { body: { node_id: 'n1', hostname: 'host-a', trust_status: 'pending', owner_email: 'a@x' } });
    for (const [k, v] of Object.entries(challenge('enroll:abc'))) core.route(k, v);
    const identity = await api.enrollNode('  TOKEN  ', '   ', 'typed@x', 'u1');
    expect(core.requests.map((r) => ({ key: `${r.method} ${r.path}`, body: r.body }))).toEqual([
      { key: 'POST /api/node-enrollment/enroll', body: { token: 'TOKEN', hostname: 'Velmora-Win', os_name: 'windows',
        os_version: 'Windows Desktop', agent_version: '1.2.0-desktop', ...keyFields } },
      { key: 'POST /api/node-enrollment/challenge', body: { node_id: 'n1', ...keyFields } },
      { key: 'POST /api/node-enrollment/challenge/verify', body: { node_id: 'n1', challenge_id: 'ch1', signature: 'sig(enroll:abc)' } },
    ]);
    expect(identity).toEqual({ id: 'n1', name: 'host-a', trustStatus: 'verified', enrolledAt: identity.enrolledAt,
      lastHeartbeatAt: identity.enrolledAt, coreUrl: core.url, ownerEmail: 'a@x', ownerId: 'u1' });
    expect(identity.enrolledAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it.each([
    ['reply name wins', { name: 'N', hostname: 'H' }, 'verified', 'N', 'verified'],
    ['hostname when no name', { hostname: 'H' }, 'pending', 'H', 'pending'],
    ['system host name last', {}, 'pending', 'Velmora-Win', 'pending'],
    ['verified by the core alone', { trust_status: 'verified' }, 'pending', 'Velmora-Win', 'verified'],
  ])('enrollNode: %s', async (_name, reply, verifyStatus, name, trustStatus) => {
    core.route('POST /api/node-enrollment/enroll', { body: { node_id: 'n1', ...reply } });
    core.route('POST /api/node-enrollment/challenge', { body: { challenge_id: 'ch1', message: 'm' } });
    core.route('POST /api/node-enrollment/challenge/verify', { body: { trust_status: verifyStatus } });
    const identity = await api.enrollNode('t', '', 'typed@x', 'u1');
    expect(identity).toMatchObject({ name, trustStatus, ownerEmail: 'typed@x' });
  });

  it('enrollNode uses the typed computer name, trimmed', async () => {
    core.route('POST /api/node-enrollment/enroll', { body: { node_id: 'n1' } });
    await api.enrollNode('t', '  Ufficio 3 ', 'a@x', 'u1');
    expect(core.sent('POST /api/node-enrollment/enroll')[0].body).toMatchObject({ hostname: 'Ufficio 3' });
  });

  it('a refused enrolment reaches the caller and proves nothing', async () => {
    core.route('POST /api/node-enrollment/enroll', { status: 400, body: { detail: 'Token non valido' } });
    await expect(api.enrollNode('t', '', 'a@x', 'u1')).rejects.toMatchObject({ response: { status: 400 } });
    expect(core.requests).toHaveLength(1);
  });

  it.each([
    ['an ordinary challenge is signed', 'node-challenge:5f1c', true, 2],
    ['a vote transcript is refused', 'VELWARD-PQC-NODE-VOTE-V1|request=r1|node=n1|decision=approve', false, 1],
    ['a message text is refused', 'VL-MESH:n1:n2:Y3Q=', false, 1],
    ['a call answer text is refused', 'VL-CALL-ANSWER:c1:n1', false, 1],
  ])('proveNodeKeys: %s', async (_name, message, proven, requests) => {
    for (const [k, v] of Object.entries(challenge(message))) core.route(k, v);
    await expect(api.proveNodeKeys('n1')).resolves.toBe(proven);
    expect(core.requests).toHaveLength(requests);
    expect(crypto.signNodeChallenge).toHaveBeenCalledTimes(proven ? 1 : 0);
  });

  it.each([
    ['a failing challenge', { 'POST /api/node-enrollment/challenge': { status: 500 } }],
    ['a pending verify', { 'POST /api/node-enrollment/challenge/verify': { body: { trust_status: 'pending' } } }],
  ])('proveNodeKeys gives false for %s', async (_name, override) => {
    for (const [k, v] of Object.entries({ ...challenge('m'), ...override })) core.route(k, v);
    await expect(api.proveNodeKeys('n1')).resolves.toBe(false);
  });

  it.each([
    ['verified with its KEM key', { trust_status: 'verified', kem_public_key_present: true }, 1],
    ['KEM key missing', { trust_status: 'verified', kem_public_key_present: false }, 3],
    ['KEM flag absent', { trust_status: 'verified' }, 3],
    ['not verified', { trust_status: 'pending', kem_public_key_present: true }, 3],
  ])('sendHeartbeat: %s', async (_name, reply, requests) => {
    core.route('POST /api/node-enrollment/heartbeat', { body: reply });
    for (const [k, v] of Object.entries(challenge('m'))) core.route(k, v);
    await expect(api.sendHeartbeat('n1')).resolves.toEqual(reply);
    expect(core.requests).toHaveLength(requests);
    expect(core.requests[0].body).toEqual({ node_id: 'n1', health: 'healthy', agent_version: '1.2.0-desktop', ...keyFields,
      metrics: { platform: 'windows', os_version: 'Windows Desktop', client: 'velmora-desktop' } });
  });

  it.each([
    ['verified without a proof', { trust_status: 'verified', kem_public_key_present: true }, {}, 'verified'],
    ['pending, then proven', { trust_status: 'pending', kem_public_key_present: true }, {}, 'verified'],
    ['pending, proof refused', { trust_status: 'pending' }, { 'POST /api/node-enrollment/challenge/verify': { body: { trust_status: 'pending' } } }, 'pending'],
    ['verified without KEM key, proof failing', { trust_status: 'verified' }, { 'POST /api/node-enrollment/challenge': { status: 500 } }, 'verified'],
  ])('sendHeartbeatWithTrust: %s', async (_name, reply, override, trust) => {
    core.route('POST /api/node-enrollment/heartbeat', { body: reply });
    for (const [k, v] of Object.entries({ ...challenge('m'), ...override })) core.route(k, v);
    await expect(api.sendHeartbeatWithTrust('n1')).resolves.toMatchObject({ trust_status: trust });
  });

  it('a refused heartbeat reaches the caller with its status', async () => {
    core.route('POST /api/node-enrollment/heartbeat', { status: 404, body: { detail: 'Nodo non trovato' } });
    await expect(api.sendHeartbeat('n1')).rejects.toMatchObject({ response: { status: 404 } });
    expect(core.requests).toHaveLength(1);
  });
});

describe('quorum requests', () => {
  const request = {
    request_id: 'r1', node_id: 'n1', policy_name: 'P',
    canonical_approve_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r1|node=n1|sha=ab|decision=approve',
    canonical_reject_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r1|node=n1|sha=ab|decision=reject',
  };
  const voteKey = 'POST /api/quorum/requests/r1/sign-node';

  it.each([
    ['a list', { pending_requests: [{ request_id: 'r1' }] }, [{ request_id: 'r1' }]],
    ['not a list', { pending_requests: { request_id: 'r1' } }, []],
    ['absent', {}, []],
  ])('listPendingQuorumRequests with %s', async (_name, body, expected) => {
    core.route('GET /api/quorum/my-pending', { body });
    await expect(api.listPendingQuorumRequests('n1')).resolves.toEqual(expected);
    expect(core.requests[0].query).toEqual({ node_id: 'n1' });
  });

  it.each(['approve', 'reject'] as const)('signQuorumVote %s signs the matching transcript', async (decision) => {
    core.route(voteKey, { body: { request_status: 'pending', approvals_count: 1, required_approvals: 2 } });
    await expect(api.signQuorumVote(request, decision, true)).resolves.toEqual({ request_status: 'pending', approvals_count: 1, required_approvals: 2 });
    const transcript = decision === 'approve' ? request.canonical_approve_transcript : request.canonical_reject_transcript;
    expect(core.requests.map((r) => r.body)).toEqual([
      { node_id: 'n1', decision, ml_dsa_65_signature: `sig(${transcript})`, biometric_verified: true },
    ]);
  });

  it.each([
    ['another request id', { canonical_approve_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r2|node=n1|decision=approve' }],
    ['a request id prefix only', { canonical_approve_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r10|node=n1|decision=approve' }],
    ['another node', { canonical_approve_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r1|node=n2|decision=approve' }],
    ['the node id without the bar after it', { canonical_approve_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r1|sha=ab|node=n12|decision=approve' }],
    ['the other decision', { canonical_approve_transcript: request.canonical_reject_transcript }],
    ['a request for another node, consistent in itself', {
      node_id: 'n2', canonical_approve_transcript: 'VELWARD-PQC-NODE-VOTE-V1|request=r1|node=n2|sha=ab|decision=approve',
    }],
    ['an empty transcript', { canonical_approve_transcript: '' }],
    ['no transcript', { canonical_approve_transcript: undefined }],
  ])('signQuorumVote refuses %s before signing', async (_name, change) => {
    await expect(api.signQuorumVote({ ...request, ...change }, 'approve', false)).rejects.toThrow(api.QUORUM_TRANSCRIPT_BROKEN);
    expect(crypto.signNodeChallenge).not.toHaveBeenCalled();
    expect(core.requests).toHaveLength(0);
  });

  it('signQuorumVote signs nothing while this node has no stored identity', async () => {
    bridge.loadNodeIdentity.mockResolvedValueOnce(null as never);
    await expect(api.signQuorumVote(request, 'approve', true)).rejects.toThrow(api.QUORUM_TRANSCRIPT_BROKEN);
    expect(crypto.signNodeChallenge).not.toHaveBeenCalled();
    expect(core.requests).toHaveLength(0);
  });

  it.each([
    ['"non registrata"', 'Chiave ML-DSA non registrata per il nodo', true],
    ['"non valida"', 'Firma non valida', true],
    ['another text', 'Richiesta scaduta', false],
  ])('a vote refused with %s', async (_name, detail, retried) => {
    let votes = 0;
    core.route(voteKey, () => (++votes === 1 ? { status: 400, body: { detail } } : { body: { request_status: 'approved' } }));
    core.route('POST /api/node-enrollment/challenge', { body: { challenge_id: 'ch', message: 'm' } });
    core.route('POST /api/node-enrollment/challenge/verify', { status: 500 });
    const outcome = api.signQuorumVote(request, 'approve', false);
    if (retried) await expect(outcome).resolves.toEqual({ request_status: 'approved' });
    else await expect(outcome).rejects.toMatchObject({ response: { status: 400 } });
    const keys = core.requests.map((r) => `${r.method} ${r.path}`);
    expect(keys).toEqual(retried
      ? [voteKey, 'POST /api/node-enrollment/challenge', 'POST /api/node-enrollment/challenge/verify', voteKey]
      : [voteKey]);
    if (retried) expect(core.requests[3].body).toEqual(core.requests[0].body);
  });

  it('a second refusal after the key proof is final', async () => {
    core.route(voteKey, { status: 400, body: { detail: 'Chiave non registrata' } });
    await expect(api.signQuorumVote(request, 'reject', false)).rejects.toMatchObject({ response: { status: 400 } });
    expect(core.sent(voteKey)).toHaveLength(2);
  });
});
