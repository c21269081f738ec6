// The page's REST functions, with the real crypto service and store, against the stand-in core
// started as its own process: two pages (two users, two nodes) that sign in, enrol and exchange
// documents through it.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { CORE_START_DEADLINE_MS, startCore as startCoreProcess, type StartedCore as CoreProcess } from '../../core/testing/process';

class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
}

type Api = typeof import('./index');
type Crypto = typeof import('../crypto/pqcCrypto')['pqcCrypto'];
type Bridge = typeof import('../bridge/nativeBridge');

/** One page: its own modules (client, token, crypto service) and its own local storage. */
interface Page {
  storage: MemoryStorage;
  api: Api;
  pqc: Crypto;
  bridge: Bridge;
}

interface Account {
  email: string;
  nickname: string;
  userId: string;
  nodeId: string;
}

const PASSWORD = 'correct horse 42';
let core: CoreProcess;

async function openPage(): Promise<Page> {
  vi.resetModules();
  const storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
  const api = await import('./index');
  const { pqcCrypto } = await import('../crypto/pqcCrypto');
  const bridge = await import('../bridge/nativeBridge');
  return { storage, api, pqc: pqcCrypto, bridge };
}

/** Runs steps as the given page: its local storage is the one the store sees. */
function on<T>(page: Page, steps: (api: Api, pqc: Crypto, bridge: Bridge) => Promise<T>): Promise<T> {
  vi.stubGlobal('localStorage', page.storage);
  return steps(page.api, page.pqc, page.bridge);
}

async function signUpAndEnrol(page: Page, nickname: string): Promise<Account> {
  return on(page, async (api, _pqc, bridge) => {
    const email = `${nickname}@example.org`;
    await api.registerAccount({ firstName: nickname, lastName: 'Test', email, nickname, password: PASSWORD });
    const session = await api.loginWithPassword(` @${nickname} `, PASSWORD);
    expect(session.user.email).toBe(email);
    await bridge.saveSession(session);
    const identity = await api.enrollNode(await core.enrollToken(email), `${nickname}-pc`, email, session.user.id);
    expect(identity).toMatchObject({ trustStatus: 'verified', name: `${nickname}-pc`, ownerEmail: email, coreUrl: core.url });
    await bridge.saveNodeIdentity(identity);
    return { email, nickname, userId: session.user.id, nodeId: identity.id };
  });
}

let ana: Page;
let bob: Page;
let anaAccount: Account;
let bobAccount: Account;

beforeAll(async () => {
  core = await startCoreProcess();
  vi.stubEnv('VITE_CORE_BASE_URL', core.url);
  vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
  ana = await openPage();
  bob = await openPage();
  anaAccount = await signUpAndEnrol(ana, 'ana');
  bobAccount = await signUpAndEnrol(bob, 'bob');
  await on(ana, (api) => api.sendFriendRequest('@bob'));
  await on(bob, async (api) => {
    const list = await api.listFriends();
    expect(list.incoming_requests.map((f) => f.peer_nickname)).toEqual(['ana']);
    await api.acceptFriendRequest(list.incoming_requests[0].friendship_id);
    expect((await api.listFriends()).friends.map((f) => f.peer_email)).toEqual([anaAccount.email]);
  });
}, CORE_START_DEADLINE_MS + 60_000);

afterAll(async () => {
  await core?.stop();
  vi.unstubAllGlobals();
});

describe('accounts and nodes', () => {
  it('the current user and a heartbeat of a verified node', async () => {
    await on(ana, async (api) => {
      await expect(api.fetchCurrentUser()).resolves.toMatchObject({ email: anaAccount.email, nickname: 'ana' });
      await expect(api.sendHeartbeat(anaAccount.nodeId)).resolves.toMatchObject({
        trust_status: 'verified',
        kem_public_key_present: true,
      });
      await expect(api.checkNickname('ana')).resolves.toMatchObject({ available: false });
      await expect(api.checkNickname('nobody-yet')).resolves.toMatchObject({ available: true });
    });
  });

  it('an expired token is renewed by the silent re-login with the stored credentials', async () => {
    await on(ana, async (api, _pqc, bridge) => {
      api.setAuthToken('not-a-token-of-this-core');
      const handler = vi.fn();
      api.setUnauthorizedHandler(handler);
      await expect(api.fetchCurrentUser()).resolves.toMatchObject({ email: anaAccount.email });
      expect(handler).not.toHaveBeenCalled();
      expect((await bridge.loadSession())?.accessToken).toMatch(/.{16,}/);
      api.setUnauthorizedHandler(null);
    });
  });

  it('a heartbeat for another user\'s node is refused, not reported as success', async () => {
    await on(bob, async (api) => {
      await expect(api.sendHeartbeat(anaAccount.nodeId)).rejects.toMatchObject({
        response: { status: expect.any(Number) },
      });
    });
  });
});

describe('contacts and documents', () => {
  it('an uploaded document, its folder, a share that the other node opens, and its withdrawal', async () => {
    const content = new TextEncoder().encode('Relazione trimestrale\n');
    const { doc, folderId } = await on(ana, async (api, pqc) => {
      const folder = await api.createFolder('Progetti', 'personal', null, null);
      await api.uploadDocument(anaAccount.nodeId, new File([content], 'C:\\tmp\\Q1%20report.txt', { type: 'text/plain' }), folder.id);
      const [doc] = await api.listDocuments();
      expect(doc).toMatchObject({ name: 'Q1 report.txt', owner: anaAccount.email, folderId: folder.id, sharedWithMe: false });
      expect(api.isOwnDocument(doc, anaAccount.email.toUpperCase())).toBe(true);
      const tree = await api.fetchDocspaceTree();
      expect(tree.folders.map((f) => f.name)).toContain('Progetti');
      const opened = await pqc.decryptEnvelope(await api.downloadEnvelope(doc.id), doc.id);
      expect(Array.from(opened.bytes)).toEqual(Array.from(content));
      return { doc, folderId: folder.id };
    });

    await on(ana, async (api, pqc) => {
      await api.renameDocument(doc.id, 'Q1 finale.txt');
      await api.moveDocument(doc.id, null);
      const [moved] = await api.listDocuments();
      expect(moved).toMatchObject({ name: 'Q1 finale.txt', folderId: null });
      await api.deleteFolder(folderId);

      const targets = await api.listShareTargets();
      const target = targets.find((t) => t.node_id === bobAccount.nodeId);
      expect(target?.kem_public_key).toBeTruthy();
      const block = await pqc.wrapDocumentKeyForRecipient(await api.downloadEnvelope(doc.id), target!.kem_public_key);
      const share = await api.shareDocument(doc.id, { recipient_node_id: bobAccount.nodeId, ...block });
      expect(share.recipient_node_id).toBe(bobAccount.nodeId);
      expect((await api.listDocumentShares(doc.id)).map((s) => s.recipient_node_id)).toEqual([bobAccount.nodeId]);
    });

    await on(bob, async (api, pqc) => {
      const shared = (await api.listDocuments()).find((d) => d.id === doc.id);
      expect(shared).toMatchObject({ sharedWithMe: true });
      expect(api.isOwnDocument(shared!, bobAccount.email)).toBe(false);
      const opened = await pqc.decryptEnvelope(await api.downloadEnvelope(doc.id), doc.id);
      expect(new TextDecoder().decode(opened.bytes)).toBe('Relazione trimestrale\n');
      await expect(api.renameDocument(doc.id, 'mio.txt')).rejects.toMatchObject({ response: { status: 403 } });
      await expect(api.deleteDocument(doc.id)).rejects.toMatchObject({ response: { status: 403 } });
    });

    await on(ana, (api) => api.unshareDocument(doc.id, bobAccount.nodeId));
    await on(bob, async (api) => {
      expect((await api.listDocuments()).some((d) => d.id === doc.id)).toBe(false);
      await expect(api.downloadEnvelope(doc.id)).rejects.toMatchObject({ response: { status: expect.any(Number) } });
    });
  });
});

describe('messages and groups', () => {
  /** Bob's node as Ana's peer list shows it. */
  async function bobAsPeer(api: Api) {
    const peer = (await api.listPeers(anaAccount.nodeId)).find((p) => p.node_id === bobAccount.nodeId);
    expect(peer?.kem_public_key).toBeTruthy();
    return peer!;
  }

  it('a text message: sent, read by both ends, edited, refused to others, deleted', async () => {
    const sent = await on(ana, async (api) => api.sendChatMessage(anaAccount.nodeId, await bobAsPeer(api), 'Ciao Bob'));
    expect(sent).toMatchObject({ sender_node_id: anaAccount.nodeId, message_type: 'chat' });

    // Other tests talk in the same conversation: find this test's message by its id. The newest
    // page holds it, as the newest message, whatever came before.
    await on(bob, async (api, pqc) => {
      const page = await api.listMessages(bobAccount.nodeId, anaAccount.nodeId);
      const message = page.messages.at(-1)!;
      expect(message.id).toBe(sent.id);
      await expect(pqc.decryptMeshMessage(message as never, bobAccount.nodeId)).resolves.toBe('Ciao Bob');
      await expect(api.deleteMessage(sent.id, bobAccount.nodeId)).rejects.toMatchObject({ response: { status: 403 } });
    });

    await on(ana, async (api, pqc) => {
      const own = (await api.listMessages(anaAccount.nodeId, bobAccount.nodeId)).messages.at(-1)!;
      expect(own.id).toBe(sent.id);
      await expect(pqc.decryptMeshMessage(own as never, anaAccount.nodeId)).resolves.toBe('Ciao Bob');
      await api.editChatMessage(sent.id, anaAccount.nodeId, await bobAsPeer(api), 'Ciao Bob!');
    });

    await on(bob, async (api, pqc) => {
      const edited = (await api.listMessages(bobAccount.nodeId, anaAccount.nodeId)).messages.find((m) => m.id === sent.id)!;
      expect(edited.metadata?.edited).toBe(true);
      await expect(pqc.decryptMeshMessage(edited as never, bobAccount.nodeId)).resolves.toBe('Ciao Bob!');
    });

    await on(ana, async (api) => {
      await api.deleteMessage(sent.id, anaAccount.nodeId);
      const left = (await api.listMessages(anaAccount.nodeId, bobAccount.nodeId)).messages;
      expect(left.map((m) => m.id)).not.toContain(sent.id);
    });
  });

  it('an attachment arrives without its ciphertext in the list and whole by itself; a voice message whole', async () => {
    const file = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
    const audio = new Uint8Array([82, 73, 70, 70, 9, 9, 9, 9]);
    await on(ana, async (api) => {
      const peer = await bobAsPeer(api);
      await api.sendVelparcelFile(anaAccount.nodeId, peer, new File([file], 'foto.png', { type: 'image/png' }));
      await api.sendVoiceMessage(anaAccount.nodeId, peer, { bytes: audio.slice(), mimeType: 'audio/wav', durationSec: 75, waveform: [0.5] });
    });

    await on(bob, async (api, pqc) => {
      const { messages } = await api.listMessages(bobAccount.nodeId, anaAccount.nodeId);
      const [parcel, voice] = messages.slice(-2);
      expect(parcel.metadata).toMatchObject({ filename: 'foto.png', mime_type: 'image/png', size: file.length });
      expect(parcel.ciphertext ?? '').toBe('');
      const whole = await api.getMessage(parcel.id, bobAccount.nodeId);
      const content = JSON.parse(await pqc.decryptMeshMessage(whole as never, bobAccount.nodeId));
      const opened = await pqc.openVelparcelAttachment(content.base64, content.filename, content.mimeType);
      expect(Array.from(opened.bytes)).toEqual(Array.from(file));

      expect(voice.metadata).toMatchObject({ filename: 'Messaggio Vocale (1:15).wav', is_voice: true, duration_sec: 75, size: audio.length });
      const spoken = JSON.parse(await pqc.decryptMeshMessage(voice as never, bobAccount.nodeId));
      expect(spoken).toMatchObject({ isVoice: true, filename: 'Messaggio Vocale (1:15).wav', size: audio.length });
    });
  });

  it('pages of history: the newest page first, then the older ones through before', async () => {
    await on(ana, async (api) => {
      const peer = await bobAsPeer(api);
      for (let i = 1; i <= 12; i++) await api.sendChatMessage(anaAccount.nodeId, peer, `n${i}`);
    });
    await on(bob, async (api, pqc) => {
      const all: string[] = [];
      let before: string | undefined;
      let pages = 0;
      for (;;) {
        const page = await api.listMessages(bobAccount.nodeId, anaAccount.nodeId, { before });
        const texts = await Promise.all(
          page.messages.map((m) => pqc.decryptMeshMessage(m as never, bobAccount.nodeId).catch(() => m.metadata?.filename ?? '?')),
        );
        all.unshift(...texts);
        pages++;
        if (!page.hasMore || page.messages.length === 0) break;
        before = page.messages[0].created_at;
      }
      expect(pages).toBeGreaterThanOrEqual(2);
      expect(all.slice(-12)).toEqual(Array.from({ length: 12 }, (_, i) => `n${i + 1}`));
    });
  });

  it('a group: created with its creator, read by a member, left by that member', async () => {
    const group = await on(ana, (api) => api.createGroup(' Team ', anaAccount.nodeId, [bobAccount.nodeId]));
    expect(group.name).toBe('Team');
    expect(group.members.map((m) => m.node_id).sort()).toEqual([anaAccount.nodeId, bobAccount.nodeId].sort());

    await on(ana, async (api) => {
      const listed = (await api.listGroups(anaAccount.nodeId)).find((g) => g.id === group.id)!;
      await api.sendGroupChatMessage(listed, anaAccount.nodeId, 'Ciao team');
    });
    await on(bob, async (api, pqc) => {
      const page = await api.listGroupMessages(group.id, bobAccount.nodeId);
      expect(page.messages).toHaveLength(1);
      await expect(pqc.decryptGroupMeshMessage(page.messages[0] as never, bobAccount.nodeId)).resolves.toBe('Ciao team');
      await api.deleteOrLeaveGroup(group.id, bobAccount.nodeId);
      expect((await api.listGroups(bobAccount.nodeId)).some((g) => g.id === group.id)).toBe(false);
      await expect(api.listGroupMessages(group.id, bobAccount.nodeId)).rejects.toMatchObject({ response: { status: 403 } });
    });
  });

  it('dictation answers a clear error', async () => {
    await on(ana, async (api) => {
      await expect(api.dictateAudio('UklGRg==')).rejects.toMatchObject({ response: { data: { error: expect.any(String) } } });
    });
  });
});

describe('calls', () => {
  const pcm = new Uint8Array([1, 0, 255, 127, 0, 128]);

  /** One media turn: sends a frame of `pcm` when a key is given, returns what came back. */
  async function turn(api: Api, pqc: Crypto, callId: string, nodeId: string, afterSeq: number, key?: Uint8Array) {
    const frame = key ? pqc.encryptVoiceCallFrame(key, 'AQD/fwCA') : undefined;
    return api.syncCallMedia(callId, nodeId, afterSeq, frame?.nonce, frame?.ciphertext);
  }

  it('a 1:1 call: offer, ring, answer with the same key, frames both ways, hang-up', async () => {
    const offered = await on(ana, async (api) => {
      const peer = (await api.listPeers(anaAccount.nodeId)).find((p) => p.node_id === bobAccount.nodeId)!;
      return api.startCall(anaAccount.nodeId, peer);
    });
    expect(offered).toMatchObject({ status: 'ringing', caller_node_id: anaAccount.nodeId, callee_node_id: bobAccount.nodeId });

    const answered = await on(bob, async (api) => {
      const ringing = await api.getActiveCall(bobAccount.nodeId);
      expect(ringing).toMatchObject({ id: offered.id, status: 'ringing' });
      return api.answerCall(ringing!, bobAccount.nodeId);
    });
    expect(answered.status).toBe('active');
    expect(answered.fingerprint).toBe(offered.fingerprint);

    await on(ana, async (api, pqc) => {
      const reply = await turn(api, pqc, offered.id, anaAccount.nodeId, 0, offered.sessionKey);
      expect(reply.frames).toEqual([]);
    });
    const bobSeq = await on(bob, async (api, pqc) => {
      const reply = await turn(api, pqc, offered.id, bobAccount.nodeId, 0, answered.sessionKey);
      expect(reply.frames).toHaveLength(1);
      const [frame] = reply.frames;
      expect(frame.sender_node_id).toBe(anaAccount.nodeId);
      expect(Array.from(pqc.decryptVoiceCallFrame(answered.sessionKey, frame.nonce, frame.ciphertext))).toEqual(Array.from(pcm));
      return frame.seq ?? 0;
    });
    await on(ana, async (api, pqc) => {
      const reply = await turn(api, pqc, offered.id, anaAccount.nodeId, 0);
      expect(reply.frames.map((f) => f.sender_node_id)).toEqual([bobAccount.nodeId]);
      expect(Array.from(pqc.decryptVoiceCallFrame(offered.sessionKey, reply.frames[0].nonce, reply.frames[0].ciphertext))).toEqual(Array.from(pcm));
      await api.hangupCall(offered.id, anaAccount.nodeId);
      await expect(api.getActiveCall(anaAccount.nodeId)).resolves.toBeNull();
    });
    await on(bob, async (api, pqc) => {
      await expect(api.getActiveCall(bobAccount.nodeId)).resolves.toBeNull();
      const after = await turn(api, pqc, offered.id, bobAccount.nodeId, bobSeq);
      expect(after.status).toBe('ended');
    });
  });

  it('a group call reaches a member, who derives the same key', async () => {
    const group = await on(ana, (api) => api.createGroup('Chiamata', anaAccount.nodeId, [bobAccount.nodeId]));
    const offered = await on(ana, (api) => api.startGroupCall(anaAccount.nodeId, group));
    expect(offered).toMatchObject({ callee_node_id: `group:${group.id}`, group_id: group.id });
    await on(bob, async (api) => {
      const ringing = await api.getActiveCall(bobAccount.nodeId);
      expect(ringing?.id).toBe(offered.id);
      const answered = await api.answerCall(ringing!, bobAccount.nodeId);
      expect(answered.fingerprint).toBe(offered.fingerprint);
      await api.hangupCall(offered.id, bobAccount.nodeId);
    });
    await on(ana, (api) => api.hangupCall(offered.id, anaAccount.nodeId));
  });
});

describe('quorum', () => {
  async function createRequest(nodeIds: string[], required: number) {
    const reply = await fetch(`${core.url}/__test/quorum-requests`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ node_ids: nodeIds, required_approvals: required, policy_name: 'Rilascio' }),
    });
    expect(reply.ok).toBe(true);
    return ((await reply.json()) as { request: { request_id?: string; id?: string } }).request;
  }

  async function pending(page: Page, nodeId: string) {
    return on(page, (api) => api.listPendingQuorumRequests(nodeId));
  }

  it('two signed approvals reach the quorum; a veto closes the next request', async () => {
    await createRequest([anaAccount.nodeId, bobAccount.nodeId], 2);
    const [forAna] = await pending(ana, anaAccount.nodeId);
    expect(forAna).toMatchObject({ node_id: anaAccount.nodeId, policy_name: 'Rilascio' });
    await expect(on(ana, (api) => api.signQuorumVote(forAna, 'approve', false))).resolves.toMatchObject({
      request_status: 'pending',
      approvals_count: 1,
      required_approvals: 2,
    });
    expect(await pending(ana, anaAccount.nodeId)).toEqual([]);

    const [forBob] = await pending(bob, bobAccount.nodeId);
    expect(forBob.request_id).toBe(forAna.request_id);
    await expect(on(bob, (api) => api.signQuorumVote(forBob, 'approve', true))).resolves.toMatchObject({
      request_status: 'approved',
      approvals_count: 2,
    });

    await createRequest([bobAccount.nodeId], 1);
    const [next] = await pending(bob, bobAccount.nodeId);
    await expect(on(bob, (api) => api.signQuorumVote(next, 'reject', false))).resolves.toMatchObject({ request_status: 'rejected' });
    expect(await pending(bob, bobAccount.nodeId)).toEqual([]);
  });
});
