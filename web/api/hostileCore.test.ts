// The REST client against a broken or hostile core on 127.0.0.1: a body without end or far too
// large on every kind of request, a redirect to another origin, a login reply without a token,
// names made to deceive; and what the screens then say of each failure.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { it as italian } from '../i18n/it';
import { DETAIL_ONLY, errorText, FULL, OWN_ONLY } from '../ui/errorText';
import { coreReplyOf } from './reachability';
import {
  ATTACHMENT_MESSAGE_REPLY_BYTES,
  decryptedTextReplyBytes,
  envelopeReplyBytes,
  messagePageReplyBytes,
  SMALL_REPLY_BYTES,
} from './replyLimits';
import { startStubCore, type StubCore, type StubReply } from './testing/stubCore';

const bridge = vi.hoisted(() => ({
  loadCredentials: vi.fn(async (): Promise<{ email: string; password: string } | null> => null),
  saveSession: vi.fn(),
  saveCredentials: vi.fn(),
  loadNodeIdentity: vi.fn(async () => ({ id: 'n1' })),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

const crypto = vi.hoisted(() => ({
  setEnvelopeFallback: vi.fn(),
  fetchEnvelope: vi.fn(() => null),
  generateDeviceIdentity: vi.fn(async () => ({ publicKemKey: 'KEM-PK', publicSigningKey: 'SIG-PK' })),
  signNodeChallenge: vi.fn(async () => 'sig'),
  encryptMeshPayload: vi.fn(async () => ({ kem_algorithm: 'ML-KEM-768', ciphertext: 'ct' })),
  createVoiceCallOffer: vi.fn(async () => ({ kem_algorithm: 'ML-KEM-768', offer_signature: 'o', sessionKey: new Uint8Array([1]), fingerprint: 'F' })),
}));
vi.mock('../crypto/pqcCrypto', () => ({ pqcCrypto: crypto }));

const MB = 1024 * 1024;

let core: StubCore;
/** Another origin, which must never hear from the page. */
let elsewhere: StubCore;
let api: typeof import('./index');

beforeAll(async () => {
  [core, elsewhere] = await Promise.all([startStubCore(), startStubCore()]);
  vi.stubEnv('VITE_CORE_BASE_URL', core.url);
  api = await import('./index');
  // Loading the modules is the slow part on a busy machine; allow for it.
}, 60_000);
afterAll(() => Promise.all([core.close(), elsewhere.close()]));
beforeEach(() => {
  core.reset();
  elsewhere.reset();
  vi.clearAllMocks();
  api.setAuthToken('tok-before');
});

const failure = (p: Promise<unknown>) => p.then(() => expect.unreachable('the request should fail'), (e: unknown) => e);

/** Every kind of request: the route it takes, how the page sends it, and the bound of its reply. */
const KINDS: Array<[name: string, key: string, run: () => Promise<unknown>, bound: number]> = [
  ['the friend list', 'GET /api/friends/list', () => api.listFriends(), SMALL_REPLY_BYTES],
  ['the directory search', 'GET /api/friends/search', () => api.searchUsers('ana'), SMALL_REPLY_BYTES],
  ['the document list', 'GET /api/documents/list', () => api.listDocuments(), SMALL_REPLY_BYTES],
  ['the share targets', 'GET /api/documents/share-targets', () => api.listShareTargets(), SMALL_REPLY_BYTES],
  ['the folder tree', 'GET /api/docspace/tree', () => api.fetchDocspaceTree(), SMALL_REPLY_BYTES],
  ['the peers', 'GET /api/mesh/peers', () => api.listPeers('n1'), SMALL_REPLY_BYTES],
  ['the groups', 'GET /api/mesh/groups', () => api.listGroups('n1'), SMALL_REPLY_BYTES],
  ['a page of messages', 'GET /api/mesh/messages', () => api.listMessages('n1', 'p1'), messagePageReplyBytes(10)],
  ['a page of group messages', 'GET /api/mesh/groups/g1/messages', () => api.listGroupMessages('g1', 'n1'), messagePageReplyBytes(10)],
  ['the active call', 'GET /api/mesh/calls/active', () => api.getActiveCall('n1'), SMALL_REPLY_BYTES],
  ['a turn of a call\'s media', 'POST /api/mesh/calls/c1/sync', () => api.syncCallMedia('c1', 'n1', 0), SMALL_REPLY_BYTES],
  ['the quorum requests', 'GET /api/quorum/my-pending', () => api.listPendingQuorumRequests('n1'), SMALL_REPLY_BYTES],
  ['the current user', 'GET /api/auth/me', () => api.fetchCurrentUser(), SMALL_REPLY_BYTES],
  ['the login', 'POST /api/auth/login-sign', () => api.loginWithPassword('ana', 'pw'), SMALL_REPLY_BYTES],
  ['the heartbeat', 'POST /api/node-enrollment/heartbeat', () => api.sendHeartbeat('n1'), SMALL_REPLY_BYTES],
  ['a dictation', 'POST /api/mesh/dictate', () => api.dictateAudio('UklGRg=='), SMALL_REPLY_BYTES],
  ['an upload\'s reply', 'POST /api/documents/encrypt-for-node', () => api.uploadDocument('n1', new File(['%PDF'], 'a.pdf')), SMALL_REPLY_BYTES],
  ['a small document\'s envelope', 'GET /api/documents/d1/download-vlenv', () => api.downloadEnvelope('d1', 1000), envelopeReplyBytes(1000)],
  ['the core\'s decryption of an envelope', 'POST /api/envelope/decrypt-text', () => api.decryptEnvelopeOnCore({ content_encryption: { nonce: 'n', ciphertext: 'QUJD' } }), decryptedTextReplyBytes(4)],
];

describe('a core that sends without end', () => {
  it.each(KINDS)('%s: cut off while it streams, as a refused reply', async (_name, key, run, bound) => {
    core.route(key, { body: '{"x":[', endless: true });
    const err = await failure(run());
    expect(coreReplyOf(err)).toBe('refused');
    // The page stopped reading: the connection closed while the core was still sending.
    const [stream] = core.streams;
    await stream.closed;
    // What went out beyond the bound is what the sockets' buffers hold, not what the core would send.
    expect(stream.sent).toBeLessThan(bound + 32 * MB);
    expect(bridge.saveCredentials).not.toHaveBeenCalled();
  });

  it.each<[string, string, () => Promise<unknown>, number]>([
    ['a 300 MB document list', 'GET /api/documents/list', () => api.listDocuments(), 300 * MB],
    ['a message with an attachment past the largest file', 'GET /api/mesh/messages/m1', () => api.getMessage('m1', 'n1'), ATTACHMENT_MESSAGE_REPLY_BYTES + 1],
    ['a 300 MB envelope of a document listed at 10 bytes', 'GET /api/documents/d2/download-vlenv', () => api.downloadEnvelope('d2', 10), 300 * MB],
  ])('%s, announced: refused before its body is read', async (_name, key, run, size) => {
    core.route(key, { body: '{"x":"', padTo: size, headers: { 'content-length': String(size) } });
    expect(coreReplyOf(await failure(run()))).toBe('refused');
    await core.streams[0].closed;
    expect(core.streams[0].sent).toBeLessThan(size);
  });

  it('an error reply without end: its status, the body read as nothing', async () => {
    core.route('GET /api/documents/list', { status: 500, body: '{"detail":"', endless: true });
    const err = await failure(api.listDocuments());
    expect(err).toMatchObject({ coreReply: 'status', response: { status: 500, data: '' } });
    await core.streams[0].closed;
    expect(errorText(err, FULL, 'Error', 'UNREACHABLE')).toBe('Error');
  });

  it('a reply within its bound is read whole', async () => {
    const documents = Array.from({ length: 2000 }, (_, i) => ({ id: `d${i}`, original_filename: `f${i}.pdf`, status: 'encrypted' }));
    core.route('GET /api/documents/list', { body: { documents }, padTo: 3 * MB });
    expect(await api.listDocuments()).toHaveLength(2000);
  });
});

describe('a redirect to another origin', () => {
  const moved = (path: string): StubReply => ({ status: 307, headers: { location: `${elsewhere.url}${path}` } });

  it.each<[string, string, () => Promise<unknown>]>([
    ['the login, with the password in its body', 'POST /api/auth/login', () => api.loginWithPassword('ana', 'secret-pw')],
    ['a message sent', 'POST /api/mesh/send', () => api.sendChatMessage('n1', { node_id: 'p1', kem_public_key: 'k' }, 'ciao')],
    ['a poll', 'GET /api/mesh/peers', () => api.listPeers('n1')],
    ['an upload', 'POST /api/documents/encrypt-for-node', () => api.uploadDocument('n1', new File(['%PDF-secret'], 'a.pdf'))],
    ['a rename', 'PATCH /api/documents/d1/rename', () => api.renameDocument('d1', 'b.pdf')],
    ['a deletion', 'DELETE /api/documents/d1', () => api.deleteDocument('d1')],
    ['an envelope', 'GET /api/documents/d1/download-vlenv', () => api.downloadEnvelope('d1', 100)],
  ])('%s: refused, and the other origin hears nothing', async (_name, key, run) => {
    core.route('POST /api/auth/login-sign', { body: { signature: 's' } });
    core.route(key, moved(key.split(' ')[1]));
    const err = await failure(run());
    expect(coreReplyOf(err)).toBe('refused');
    expect(core.sent(key)).toHaveLength(1);
    expect(elsewhere.requests).toEqual([]);
    expect(bridge.saveCredentials).not.toHaveBeenCalled();
  });

  it.each([301, 302, 303, 308])('a %s is refused as well', async (status) => {
    core.route('POST /api/auth/login-sign', { status, headers: { location: `${elsewhere.url}/api/auth/login-sign` } });
    expect(coreReplyOf(await failure(api.loginWithPassword('ana', 'pw')))).toBe('refused');
    expect(elsewhere.requests).toEqual([]);
  });

  it('the silent re-login: no token, nothing sent elsewhere', async () => {
    bridge.loadCredentials.mockResolvedValueOnce({ email: 'ana@x.org', password: 'secret-pw' });
    core.route('POST /api/auth/login-sign', { body: { signature: 's' } });
    core.route('POST /api/auth/login', moved('/api/auth/login'));
    expect(await api.silentRelogin()).toBeNull();
    expect(elsewhere.requests).toEqual([]);
    expect(bridge.saveSession).not.toHaveBeenCalled();
  });
});

describe('a successful login reply without a token', () => {
  it.each<[string, StubReply]>([
    ['a page', { body: '<!doctype html><html><body>Benvenuto</body></html>', headers: { 'content-type': 'text/html' } }],
    ['JSON typed as text', { body: '{"user":{"id":"u1","email":"ana@x.org"}}' }],
    ['a JSON text holding the record', { body: JSON.stringify(JSON.stringify({ access_token: 't' })), headers: { 'content-type': 'application/json' } }],
    ['an empty token', { body: { access_token: '', token: '', user: { id: 'u1' } } }],
    ['a token that is not text', { body: { access_token: 42 } }],
    ['a 50 MB body', { body: '{"access_token":"t","pad":"', padTo: 50 * MB }],
  ])('%s: a failed login with the login\'s own text, nothing kept', async (_name, reply) => {
    core.route('POST /api/auth/login-sign', { body: { signature: 's' } });
    core.route('POST /api/auth/login', reply);
    const err = await failure(api.loginWithPassword('ana', 'secret-pw'));
    expect(errorText(err, FULL, 'Errore durante il login', italian.coreUnreachable)).toBe('Errore durante il login');
    expect(bridge.saveCredentials).not.toHaveBeenCalled();
    // The Bearer header is the one from before: the next request still carries it.
    await api.listPeers();
    expect(core.sent('GET /api/mesh/peers')[0].headers.authorization).toBe('Bearer tok-before');
  });
});

describe('names as the core sends them', () => {
  const EVE = 'Eve \u202Egnp.exe';
  const JOINED = '\u200D\u200BAna\u2060\uFEFF'; // invisible characters that stand alone
  const CONTROLS = '\u0000\u0007\u001b\u009b';
  const clean = { eve: 'Eve gnp.exe', joined: 'Ana', controls: '—' };

  it.each<[string, string, unknown, () => Promise<unknown>, unknown]>([
    ['peers', 'GET /api/mesh/peers', { peers: [{ node_id: 'p1', name: EVE, owner_name: JOINED, owner_nickname: CONTROLS, owner_email: 'e@x.org' }] },
      () => api.listPeers('n1'), [{ node_id: 'p1', name: clean.eve, owner_name: clean.joined, owner_nickname: clean.controls, owner_email: 'e@x.org' }]],
    ['friends', 'GET /api/friends/list', { friends: [{ friendship_id: 'f1', peer_name: EVE, peer_nickname: JOINED }], incoming_requests: [{ friendship_id: 'f2', peer_name: CONTROLS }] },
      () => api.listFriends(),
      { friends: [{ friendship_id: 'f1', peer_name: clean.eve, peer_nickname: clean.joined }], incoming_requests: [{ friendship_id: 'f2', peer_name: clean.controls }], outgoing_requests: [] }],
    ['directory results', 'GET /api/friends/search', { results: [{ user_id: 'u1', full_name: EVE, nickname: JOINED, email: `e${CONTROLS}@x.org` }] },
      () => api.searchUsers('eve'), [{ user_id: 'u1', full_name: clean.eve, nickname: clean.joined, email: 'e@x.org' }]],
    ['groups and their members', 'GET /api/mesh/groups', { groups: [{ id: 'g1', name: EVE, creator_node_id: 'n1', members: [{ node_id: 'm1', name: CONTROLS }] }] },
      () => api.listGroups('n1'), [{ id: 'g1', name: clean.eve, creator_node_id: 'n1', members: [{ node_id: 'm1', name: clean.controls }] }]],
    // A clear file name is cleaned as file names are: its last part, escapes decoded.
    ['a message\'s sender and file', 'GET /api/mesh/messages', { messages: [{ id: 'm1', sender_node_name: EVE, metadata: { filename: `C:\\tmp/${JOINED}%20v2`, size: 3 } }], has_more: false },
      () => api.listMessages('n1', 'p1'), { messages: [{ id: 'm1', sender_node_name: clean.eve, metadata: { filename: `${clean.joined} v2`, size: 3 } }], hasMore: false }],
    ['a call', 'GET /api/mesh/calls/active', { call: { id: 'c1', caller_node_name: EVE, group_name: CONTROLS } },
      () => api.getActiveCall('n1'), { id: 'c1', caller_node_name: clean.eve, group_name: clean.controls }],
    ['folders', 'GET /api/docspace/tree', { folders: [{ id: 'f1', name: EVE, parent_id: null, scope: 'personal' }] },
      async () => (await api.fetchDocspaceTree()).folders, [{ id: 'f1', name: clean.eve, parent_id: null, scope: 'personal' }]],
    ['documents', 'GET /api/documents/list', { documents: [{ id: 'd1', original_filename: EVE, owner_email: `a${JOINED}@x.org` }] },
      async () => (await api.listDocuments()).map((d) => [d.name, d.owner]), [[clean.eve, 'aAna@x.org']]],
    ['share targets', 'GET /api/documents/share-targets', { targets: [{ node_id: 'n2', node_name: CONTROLS, kem_public_key: 'k' }] },
      () => api.listShareTargets(), [{ node_id: 'n2', node_name: clean.controls, kem_public_key: 'k' }]],
    ['a quorum request, but not its signed transcript', 'GET /api/quorum/my-pending',
      { pending_requests: [{ request_id: 'q1', node_id: 'n1', node_name: EVE, policy_name: JOINED, action_summary: `Bonifico \u202E0001\u202C EUR`, canonical_approve_transcript: `T\u202E` }] },
      () => api.listPendingQuorumRequests('n1'),
      [{ request_id: 'q1', node_id: 'n1', node_name: clean.eve, policy_name: clean.joined, action_summary: 'Bonifico 0001 EUR', canonical_approve_transcript: `T\u202E` }]],
    ['the current user, but not the e-mail the sign-in uses', 'GET /api/auth/me', { id: 'u1', email: 'ana@x.org', first_name: EVE, last_name: CONTROLS, full_name: JOINED },
      () => api.fetchCurrentUser(), { id: 'u1', email: 'ana@x.org', first_name: clean.eve, last_name: clean.controls, full_name: clean.joined }],
  ])('%s', async (_name, key, body, run, expected) => {
    core.route(key, { body });
    expect(await run()).toEqual(expected);
  });

  it('the login\'s user and the enrolled node\'s name', async () => {
    core.route('POST /api/auth/login-sign', { body: { signature: 's' } });
    core.route('POST /api/auth/login', { body: { access_token: 't', user: { id: 'u1', email: 'ana@x.org', first_name: EVE, nickname: CONTROLS, full_name: JOINED } } });
    const session = await api.loginWithPassword('ana', 'pw');
    expect(session.user).toMatchObject({ email: 'ana@x.org', firstName: clean.eve, nickname: clean.controls, fullName: clean.joined });
    core.route('POST /api/node-enrollment/enroll', { body: { node_id: 'n9', name: EVE } });
    expect((await api.enrollNode('tok', 'pc', 'ana@x.org', 'u1')).name).toBe(clean.eve);
    core.route('POST /api/node-enrollment/enroll', { body: { node_id: 'n9', name: CONTROLS, hostname: JOINED } });
    expect((await api.enrollNode('tok', 'pc', 'ana@x.org', 'u1')).name).toBe(clean.controls);
  });
});

describe('what the screens say of a failed request', () => {
  const texts = { unreachable: italian.coreUnreachable };
  const closed = async () => {
    core.route('GET /api/mesh/peers', { hangUp: true });
    return failure(api.listPeers());
  };

  it.each<[string, () => Promise<unknown>, readonly ('detail' | 'message' | 'error' | 'own')[], string, string]>([
    ['opening a document whose share was withdrawn: the core\'s detail',
      async () => {
        core.route('GET /api/documents/d1/download-vlenv', { status: 403, body: { detail: 'Condivisione revocata dal proprietario.' } });
        return failure(api.downloadEnvelope('d1', 10));
      }, OWN_ONLY, 'Impossibile aprire il documento.', 'Condivisione revocata dal proprietario.'],
    ['opening a document the core refuses without a word: the action\'s text',
      async () => {
        core.route('GET /api/documents/d1/download-vlenv', { status: 403, body: '' });
        return failure(api.downloadEnvelope('d1', 10));
      }, OWN_ONLY, 'Impossibile aprire il documento.', 'Impossibile aprire il documento.'],
    ['an upload with the core down', async () => {
      core.route('POST /api/documents/encrypt-for-node', { hangUp: true });
      return failure(api.uploadDocument('n1', new File(['x'], 'a.pdf')));
    }, DETAIL_ONLY, 'Errore durante la cifratura PQC.', texts.unreachable],
    ['a call started with no reply', async () => {
      core.route('POST /api/mesh/calls/offer', { hangUp: true });
      return failure(api.startCall('n1', { node_id: 'p1', kem_public_key: 'k' }));
    }, ['message', 'own'], 'Error', texts.unreachable],
    ['a 500 without a body on the sign-in form', async () => {
      core.route('POST /api/auth/login-sign', { status: 500, body: '' });
      return failure(api.loginWithPassword('ana', 'pw'));
    }, FULL, 'Errore durante il login', 'Errore durante il login'],
    ['a 503 of a gateway: the core cannot be reached', async () => {
      core.route('POST /api/docspace/folders', { status: 503, body: '<html>Service Unavailable</html>' });
      return failure(api.createFolder('f', 'personal'));
    }, FULL, 'Error', texts.unreachable],
    ['a broken connection', closed, FULL, 'Error', texts.unreachable],
  ])('%s', async (_name, fail, sources, fallback, shown) => {
    expect(errorText(await fail(), sources, fallback, texts.unreachable)).toBe(shown);
  });
});
