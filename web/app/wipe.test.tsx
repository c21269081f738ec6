// @vitest-environment jsdom
// The page's one wipe as the App wires it: each kind of held secret and state is set up in a
// signed-in, unlocked page, then one road is taken (the lock, logout, a 401 that no re-login
// cures, the node forgotten); a kind that survives a road that must drop it fails its row. The
// core's replies and the native side are stand-ins; the crypto service is the real one, with its
// message and document decryption stubbed. Work under way goes through the real request layer
// to a stand-in of the wire, which holds its reply back across the road.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { AxiosError, type AxiosAdapter } from 'axios';
import type { CallRecord } from '../api/calls';
import type { MeshMessage } from '../api/mesh';
import type { NodeIdentity, Session } from '../bridge/nativeBridge';

// Every wait here is for an event the page brings about; on a busy machine it may take more than
// the library's one second, and only the harness's own limit should end it.
configure({ asyncUtilTimeout: 20_000 });

/** A promise the test settles when it chooses. */
function held<T>() {
  let settle!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (settle = resolve));
  return { promise, settle };
}

const core = vi.hoisted(() => ({ activeCall: null as unknown }));
const mesh = vi.hoisted(() => ({
  listPeers: vi.fn(),
  listGroups: vi.fn(),
  listMessages: vi.fn(),
  editChatMessage: vi.fn(),
  sendChatMessage: vi.fn(),
}));
vi.mock('../api/mesh', async (actual) => ({ ...(await actual<typeof import('../api/mesh')>()), ...mesh }));
const documents = vi.hoisted(() => ({ listDocuments: vi.fn(), downloadEnvelope: vi.fn(), listShareTargets: vi.fn() }));
vi.mock('../api/documents', async (actual) => ({ ...(await actual<typeof import('../api/documents')>()), ...documents }));
const calls = vi.hoisted(() => ({ getActiveCall: vi.fn(), hangupCall: vi.fn() }));
vi.mock('../api/calls', async (actual) => ({ ...(await actual<typeof import('../api/calls')>()), ...calls }));
vi.mock('../api/docspace', async (actual) => ({
  ...(await actual<typeof import('../api/docspace')>()),
  fetchDocspaceTree: async () => ({ folders: [], companies: [], hasOrganization: false }),
}));
vi.mock('../api/contacts', async (actual) => ({
  ...(await actual<typeof import('../api/contacts')>()),
  listFriends: async () => ({ friends: [], incoming_requests: [], outgoing_requests: [] }),
  searchUsers: async () => [],
}));
const quorum = vi.hoisted(() => ({ listPendingQuorumRequests: vi.fn() }));
vi.mock('../api/quorum', async (actual) => ({ ...(await actual<typeof import('../api/quorum')>()), ...quorum }));
vi.mock('../api/enrollment', async (actual) => ({ ...(await actual<typeof import('../api/enrollment')>()), sendHeartbeatWithTrust: async () => ({}) }));
const native = vi.hoisted(() => ({ invokeNative: vi.fn(), memoryFreed: vi.fn() }));
vi.mock('../bridge/nativeBridge', async (actual) => ({ ...(await actual<typeof import('../bridge/nativeBridge')>()), ...native }));

import { ApiClient, setAuthToken } from '../api/client';
import { chatKeys } from '../api/queryKeys';
import { coreAdapter, type CoreSender } from '../api/coreAdapter';
import { useVoiceRecorder } from '../voice/useVoiceRecorder';
import { useChatRecorderHooks } from './ChatVoice';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
import { VoiceCallOverlay } from '../calls/VoiceCallOverlay';
import { QuorumApprovalModal } from '../quorum/QuorumApprovalModal';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { VaultDialogs } from '../vault/VaultDialogs';
import { useApp } from './useApp';
import { WIPE_ROADS, type WipeRoad } from './wipe';

const ME = 'node-me';
const PEER = { node_id: 'peer-1', node_name: 'Ada', kem_public_key: 'PK1', runtime_status: 'online' };
const OTHER_PEER = { node_id: 'peer-2', node_name: 'Bruno', kem_public_key: 'PK2', runtime_status: 'online' };
const SESSION: Session = { accessToken: 'tok', user: { id: 'u1', email: 'ada@example.org', fullName: 'Ada', role: 'user' } };
const IDENTITY: NodeIdentity = { id: ME, name: 'Portatile', trustStatus: 'verified', enrolledAt: '', lastHeartbeatAt: '', coreUrl: '', ownerEmail: 'ada@example.org', ownerId: 'u1' };
const SECRET = 'testo decifrato';
const EDITED = 'testo modificato';
const MESSAGE = { id: 'm1', sender_node_id: ME, created_at: '2026-01-01T10:00:00Z', message_type: 'chat', ciphertext: 'c1' } as MeshMessage;
const DOC = { id: 'd1', name: 'piano.pdf', size: 10, owner: 'ada@example.org' };
const CALL: CallRecord = { id: 'call-1', status: 'active', caller_node_id: ME, callee_node_id: PEER.node_id };

/** A file registered with the crypto service, as an opened document or attachment is. */
const openedFile = () => pqcCrypto.openVelparcelAttachment(btoa('contenuto riservato'), 'piano.txt', 'text/plain');
const wiped = (file: DecryptedFile) => file.bytes.every((b) => b === 0);

/** Each vote the quorum modal reports as gone through. */
const voted = vi.fn();

function mount() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = {} as { app: ReturnType<typeof useApp>; recorder: ReturnType<typeof useVoiceRecorder> };
  // The page with the chat's recorder bar wired to its composer (the bar stays mounted here, so
  // no road is helped by its going away), and the dialogs and overlays whose own work may cross
  // a road, as the App draws them.
  function Page() {
    const app = useApp();
    const recorder = useVoiceRecorder(useChatRecorderHooks(app.chat, app.scopes.now('transcription')), app.texts);
    Object.assign(view, { app, recorder });
    const { calls, quorum, identity, texts } = app;
    const { locked } = app.lock;
    const call = calls.currentCall;
    return (
      <>
        <VaultDialogs vault={app.vault} texts={texts} />
        {call && call.status !== 'ended' && identity?.id && !locked && (
          <VoiceCallOverlay call={call} myNodeId={identity.id} texts={texts} onCallUpdated={calls.onCallUpdated} onCallEnded={calls.onCallEnded} scope={app.scopes.now('call')} />
        )}
        <ConfirmDialog request={app.confirmRequest} texts={texts} onClose={() => app.setConfirmRequest(null)} scope={app.scopes.now('confirmation')} />
        <QuorumApprovalModal
          visible={quorum.quorumModalOpen && !locked && quorum.pendingQuorumRequests.length > 0}
          requests={quorum.pendingQuorumRequests}
          texts={texts}
          onClose={() => quorum.setQuorumModalOpen(false)}
          onVoted={(request) => {
            voted(request);
            quorum.quorumVoted(request);
          }}
          scope={app.scopes.now('quorumModal')}
        />
      </>
    );
  }
  render(
    <QueryClientProvider client={client}>
      <Page />
    </QueryClientProvider>,
  );
  return { client, app: () => view.app, recorder: () => view.recorder };
}
type Page = ReturnType<typeof mount>;

/** A page signed in, with its node, its PIN set up and the vault open. */
async function openPage(): Promise<Page> {
  const page = mount();
  await waitFor(() => expect(page.app().sessionState.loading).toBe(false));
  act(() => {
    setAuthToken(SESSION.accessToken);
    page.app().sessionState.setSession(SESSION);
  });
  await act(() => page.app().identityChanges.enrolled(IDENTITY));
  await waitFor(() => expect(page.app().lock.needsPinSetup).toBe(true));
  act(() => page.app().lock.setNeedsPinSetup(false));
  return page;
}

/** The open conversation with Ada, its message decrypted. */
async function openConversation(page: Page) {
  act(() => page.app().chat.lists.selectPeer(PEER));
  await waitFor(() => expect(page.app().chat.conversation.decryptedTexts[MESSAGE.id]).toBe(SECRET));
}

async function editMessage(page: Page) {
  await openConversation(page);
  act(() => page.app().chat.composer.startEdit(MESSAGE));
  expect(page.app().chat.composer.composerText).toBe(SECRET);
}

const roads: Record<WipeRoad, (page: Page) => Promise<void>> = {
  lock: async (page) => act(() => page.app().lockVault()),
  logout: async (page) => act(() => page.app().sessionControl.logout()),
  // Any request answered 401 with no stored credentials for a re-login.
  lostSession: async () => {
    const refuse: AxiosAdapter = async (config) => {
      throw new AxiosError('refused', AxiosError.ERR_BAD_REQUEST, config, null, { status: 401, statusText: '', data: {}, headers: {}, config });
    };
    await act(() => ApiClient.get('/api/auth/me', { adapter: refuse }).catch(() => undefined));
  },
  nodeChange: async (page) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    act(() => page.app().identityChanges.unlink());
  },
};

interface Kind {
  setUp(page: Page): Promise<void>;
  /** What was under way at the road lands now. */
  late?(): Promise<void>;
  /** What is left of the kind after the road, or false when nothing is. */
  left(page: Page): unknown;
}

let pending: Array<() => Promise<void>> = [];
const vaultFile: { late: DecryptedFile | null } = { late: null };

const kinds: Record<string, Kind> = {
  'a voice recording': {
    setUp: async (page) => act(() => page.app().chat.composer.setRecordingVoice(true)),
    left: (page) =>
      (page.app().chat.composer.recordingVoice && 'the composer still records') ||
      (!native.invokeNative.mock.calls.some(([cmd]) => cmd === 'voice_record_cancel') && 'no voice_record_cancel'),
  },
  'the held call': {
    setUp: async (page) => {
      core.activeCall = CALL;
      act(() => page.app().calls.onCallUpdated(CALL));
    },
    left: (page) => page.app().calls.currentCall,
  },
  'the open preview': {
    setUp: async (page) => {
      const file = await openedFile();
      act(() => page.app().setPreview(file));
    },
    left: (page) => page.app().preview,
  },
  'the vault dialogs and what was typed in them': {
    setUp: async (page) => {
      act(() => {
        const v = page.app().vault;
        v.setNewFolderOpen(true);
        v.setNewFolderName('Contratti');
        v.startRename({ kind: 'doc', id: DOC.id, currentName: DOC.name });
        v.setMoveTarget(DOC as never);
        v.setShareDoc(DOC as never);
        v.openDetails(DOC as never);
      });
    },
    left: (page) => {
      const v = page.app().vault;
      const open = { newFolder: v.newFolderOpen, newFolderName: v.newFolderName, rename: v.renameTarget, renameText: v.renameText, move: v.moveTarget, share: v.shareDoc, details: v.detailsDoc };
      return Object.values(open).some(Boolean) && open;
    },
  },
  'the new-group dialog': {
    setUp: async (page) => {
      act(() => page.app().chat.groups.openNewGroup());
      act(() => {
        page.app().chat.groups.setGroupName('Progetto');
        page.app().chat.groups.toggleMember(PEER.node_id);
      });
    },
    left: (page) => {
      const g = page.app().chat.groups;
      return (g.dialogOpen || g.groupName || g.chosen.length > 0) && { open: g.dialogOpen, name: g.groupName, chosen: g.chosen };
    },
  },
  'the contacts dialog': {
    setUp: async (page) => {
      act(() => page.app().contacts.openFriendsDialog());
      act(() => {
        page.app().contacts.setSearchText('@bruno');
        page.app().contacts.setContactFilter('ad');
      });
    },
    left: (page) => {
      const c = page.app().contacts;
      return (c.friendsDialogOpen || c.searchText || c.contactFilter) && { open: c.friendsDialogOpen, search: c.searchText, filter: c.contactFilter };
    },
  },
  'the quorum modal': {
    setUp: async (page) => act(() => page.app().quorum.setQuorumModalOpen(true)),
    left: (page) => page.app().quorum.quorumModalOpen,
  },
  'the confirmation dialog': {
    setUp: async (page) => act(() => page.app().setConfirmRequest({ title: 'Elimina', message: 'piano.pdf?', onConfirm: async () => undefined })),
    left: (page) => page.app().confirmRequest,
  },
  'a document being opened': {
    setUp: async (page) => {
      const download = held<unknown>();
      documents.downloadEnvelope.mockReturnValueOnce(download.promise);
      let opening!: Promise<void>;
      act(() => void (opening = page.app().vault.openDocumentPreview(DOC as never)));
      pending.push(async () => {
        download.settle({});
        await opening;
      });
    },
    late: async () => {
      for (const land of pending.splice(0)) await act(land);
    },
    left: (page) => page.app().preview ?? (vaultFile.late && !wiped(vaultFile.late) && 'the late file is not wiped'),
  },
  'the decrypted message texts': {
    setUp: openConversation,
    left: (page) => Object.keys(page.app().chat.conversation.decryptedTexts).length > 0 && page.app().chat.conversation.decryptedTexts,
  },
  'the edit in the composer': {
    setUp: editMessage,
    left: (page) => {
      const c = page.app().chat.composer;
      return (c.editingMessage || c.composerText) && { editing: c.editingMessage?.id, text: c.composerText };
    },
  },
  "a message's text left in the composer after the edit ended": {
    setUp: async (page) => {
      await editMessage(page);
      act(() => page.app().chat.lists.selectPeer(OTHER_PEER));
      expect(page.app().chat.composer.editingMessage).toBeNull();
      expect(page.app().chat.composer.composerText).toBe(SECRET);
    },
    left: (page) => page.app().chat.composer.composerText,
  },
  'a draft of my own': {
    setUp: async (page) => {
      await openConversation(page);
      act(() => page.app().chat.composer.setComposerText('bozza mia'));
    },
    left: (page) => page.app().chat.composer.composerText,
  },
  'the selected conversation': {
    setUp: async (page) => act(() => page.app().chat.lists.selectPeer(PEER)),
    left: (page) => page.app().chat.lists.selectedPeer,
  },
  "the crypto service's buffers": {
    setUp: async () => {
      vaultFile.late = await openedFile();
    },
    left: () => vaultFile.late && !wiped(vaultFile.late) && 'a registered file is not wiped',
  },
  'the lists fetched from the core': {
    setUp: async (page) => {
      await waitFor(() => expect(page.client.getQueryData(['documents'])).toBeDefined());
    },
    left: (page) => page.client.getQueryData(['documents']),
  },
};

// What each road must drop, as the page promises it; a road not named keeps the kind or may.
const EVERY = [...WIPE_ROADS];
const NEW_OWNER: WipeRoad[] = ['logout', 'lostSession', 'nodeChange'];
const dropped: Record<keyof typeof kinds, WipeRoad[]> = {
  'a voice recording': EVERY,
  'the held call': EVERY,
  'the open preview': EVERY,
  'the vault dialogs and what was typed in them': EVERY,
  'the new-group dialog': EVERY,
  'the contacts dialog': EVERY,
  'the quorum modal': NEW_OWNER,
  'the confirmation dialog': EVERY,
  'a document being opened': EVERY,
  'the decrypted message texts': EVERY,
  'the edit in the composer': EVERY,
  "a message's text left in the composer after the edit ended": EVERY,
  'a draft of my own': NEW_OWNER,
  'the selected conversation': ['nodeChange'],
  "the crypto service's buffers": EVERY,
  'the lists fetched from the core': NEW_OWNER,
};
// What a lock keeps: the user's own draft, the selection, the (still encrypted) lists, and the
// quorum modal, which the lock screen only hides.
const keptByLock = ['a draft of my own', 'the selected conversation', 'the lists fetched from the core', 'the quorum modal'];

const rows = Object.entries(dropped).flatMap(([kind, on]) => on.map((road) => [kind, road, 'drops'] as const));
const keptRows = keptByLock.map((kind) => [kind, 'lock' as WipeRoad, 'keeps'] as const);

beforeEach(() => {
  localStorage.clear();
  pending = [];
  vaultFile.late = null;
  core.activeCall = null;
  native.invokeNative.mockResolvedValue(null);
  mesh.listPeers.mockResolvedValue([PEER, OTHER_PEER]);
  mesh.listGroups.mockResolvedValue([]);
  mesh.listMessages.mockResolvedValue({ messages: [MESSAGE], hasMore: false });
  mesh.sendChatMessage.mockResolvedValue(MESSAGE);
  quorum.listPendingQuorumRequests.mockResolvedValue([]);
  documents.listDocuments.mockResolvedValue([DOC]);
  documents.listShareTargets.mockResolvedValue([]);
  calls.getActiveCall.mockImplementation(async () => core.activeCall);
  // The core ends the call it is told to hang up.
  calls.hangupCall.mockImplementation(async () => {
    core.activeCall = null;
    return null;
  });
  vi.spyOn(pqcCrypto, 'generateDeviceIdentity').mockResolvedValue({ publicKemKey: 'K', publicSigningKey: 'S' });
  vi.spyOn(pqcCrypto, 'openMessageKeys').mockResolvedValue({
    // The edited message's ciphertext opens to the edited text, as a pass after the edit finds it.
    decryptMeshMessage: async (m: { ciphertext?: string }) => (m.ciphertext === 'c2' ? EDITED : SECRET),
    decryptGroupMeshMessage: async () => SECRET,
    close: () => undefined,
  });
  vi.spyOn(pqcCrypto, 'decryptEnvelope').mockImplementation(async () => (vaultFile.late = await openedFile()));
  vi.spyOn(window, 'alert').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  setAuthToken(null);
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

describe('the wipe, every kind on every road', () => {
  it.each([...rows, ...keptRows])('%s: %s %s it', async (kind, road, expected) => {
    const page = await openPage();
    const k = kinds[kind];
    await k.setUp(page);
    // Work under way shows only once it lands: without a road it does (see below).
    if (!k.late) expect(k.left(page), 'the kind is there before the road').toBeTruthy();
    await roads[road](page);
    await k.late?.();
    if (expected === 'drops') expect(k.left(page) || false).toBe(false);
    else expect(k.left(page)).toBeTruthy();
  });
});

describe('work under way, with no road taken', () => {
  it.each(Object.keys(kinds).filter((kind) => kinds[kind].late))('%s lands', async (kind) => {
    const page = await openPage();
    await kinds[kind].setUp(page);
    await kinds[kind].late!();
    expect(kinds[kind].left(page)).toBeTruthy();
  });
});

// The web view collects and gives memory back only once the page has let go: asked any earlier,
// the engine would still find the texts reachable and keep them.
describe("the web view's memory after decrypted content is dropped", () => {
  const whenAsked = (page: Page) => {
    const seen: unknown[] = [];
    native.memoryFreed.mockImplementation(() => seen.push({ texts: page.app().chat.conversation.decryptedTexts, preview: page.app().preview }));
    return seen;
  };
  const dropped = { texts: {}, preview: null };

  it.each([...WIPE_ROADS])('%s: asked once, after the page has drawn without the texts and the preview', async (road) => {
    const page = await openPage();
    await openConversation(page);
    const file = await openedFile();
    act(() => page.app().setPreview(file));
    const seen = whenAsked(page);
    await roads[road](page);
    await waitFor(() => expect(seen).toEqual([dropped]));
  });

  it('a closed preview: asked once, after the page has drawn without it', async () => {
    const page = await openPage();
    const file = await openedFile();
    act(() => page.app().setPreview(file));
    const seen = whenAsked(page);
    act(() => page.app().closePreview());
    await waitFor(() => expect(seen).toEqual([{ texts: expect.anything(), preview: null }]));
  });
});

describe('the roads around a held call', () => {
  it.each<[WipeRoad, string[]]>([
    ['lock', [CALL.id]],
    ['logout', [CALL.id]],
    // No token is left to hang up with; the core ends the call once its requests stop.
    ['lostSession', []],
    ['nodeChange', [CALL.id]],
  ])('%s hangs up: %j', async (road, hungUp) => {
    const page = await openPage();
    core.activeCall = CALL;
    act(() => page.app().calls.onCallUpdated(CALL));
    await roads[road](page);
    expect(calls.hangupCall.mock.calls.map(([id]) => id)).toEqual(hungUp);
    if (hungUp.length) expect(calls.hangupCall).toHaveBeenCalledWith(CALL.id, ME);
  });
});

describe('a lock whose native call or hang-up fails', () => {
  it.each<[string, () => void]>([
    ['the hang-up throws', () => calls.hangupCall.mockImplementation(() => { throw new Error('offline'); })],
    ['the hang-up is refused', () => calls.hangupCall.mockRejectedValue(new Error('503'))],
    ['the recording cancel is refused', () => native.invokeNative.mockRejectedValue(new Error('no shell'))],
  ])('%s: the page still locks and wipes', async (_name, fail) => {
    const page = await openPage();
    await openConversation(page);
    act(() => page.app().calls.onCallUpdated(CALL));
    fail();
    await roads.lock(page);
    expect(page.app().lock.locked).toBe(true);
    expect(page.app().calls.currentCall).toBeNull();
    expect(page.app().chat.conversation.decryptedTexts).toEqual({});
  });
});

describe('the composer after a lock', () => {
  it("Enter after editing, switching conversation and unlocking posts nothing of the edited message", async () => {
    const page = await openPage();
    await kinds["a message's text left in the composer after the edit ended"].setUp(page);
    await roads.lock(page);
    act(() => page.app().lock.setLocked(false));
    const composer = page.app().chat.composer;
    await act(() => composer.submitComposer(composer.composerText));
    expect(mesh.sendChatMessage).not.toHaveBeenCalled();
    expect(mesh.editChatMessage).not.toHaveBeenCalled();
  });

});

// ---- work under way across a road ----------------------------------------------------------------

/** The wire as the request layer meets it: every request seen, and replies the test holds back. */
const wire = {
  sent: [] as string[],
  held: new Map<string, Promise<{ status: number; body: unknown }>>(),
  /** Holds every reply to "METHOD /path" until the returned function lets them go with `body`. */
  hold(key: string, body: unknown, status = 200): () => void {
    let release!: () => void;
    this.held.set(key, new Promise((resolve) => (release = () => resolve({ status, body }))));
    return release;
  },
  count(key: string): number {
    return this.sent.filter((k) => k === key).length;
  },
};
const onWire: CoreSender = async (request) => {
  const key = `${request.method} ${new URL(request.url, 'http://core.test').pathname}`;
  wire.sent.push(key);
  const { status, body } = (await wire.held.get(key)) ?? { status: 200, body: {} };
  const text = JSON.stringify(body);
  return { status, statusText: '', headers: { 'content-type': 'application/json' }, body: text, ...(status < 300 ? {} : { errorText: text }) };
};

/** Lets the page run until nothing is left to do now. */
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

interface Work {
  /** Starts the work; the reply of `key` is held back (unless `hold` holds something else). */
  start(page: Page): Promise<void>;
  /** The request whose reply is held. */
  key: string;
  /** The reply that comes back, and its status when not 200. */
  reply: unknown;
  status?: number;
  /** Holds back what the work waits for, instead of the reply of `key`; gives its release. */
  hold?(): () => void;
  /** What landed of the work after the road, or false when nothing did. */
  landed(page: Page): unknown;
  /** A request of the work that must not go out after a road that ends it. */
  next?: string;
}

const DICTATE = 'POST /api/mesh/dictate';
const REFUSED = { status: 403, reply: { detail: 'rifiutato' } };
const alerted = () => vi.mocked(window.alert).mock.calls.length > 0 && 'an alert';
const GROUP = { id: 'g1', name: 'Progetto', creator_node_id: ME, members: [] };
const QUORUM_REQUEST = {
  request_id: 'q1',
  node_id: ME,
  policy_name: 'Export',
  canonical_approve_transcript: `VELWARD-PQC-NODE-VOTE-V1|request=q1|node=${ME}|decision=approve`,
};
const VOTE = 'POST /api/quorum/requests/q1/sign-node';
const SHARE = `POST /api/documents/${DOC.id}/share`;
const RINGING: CallRecord = { id: 'call-1', status: 'ringing', caller_node_id: PEER.node_id, callee_node_id: ME };

/** Asks for a deletion and says yes in the confirmation dialog; the deletion's request goes out. */
async function confirmed(ask: () => void, key: string) {
  act(ask);
  fireEvent.click(screen.getByTestId('confirm-ok'));
  await waitFor(() => expect(wire.count(key)).toBe(1));
}

/** Approves the quorum request in its modal; the vote goes out. */
async function approve(page: Page) {
  wire.hold('GET /api/quorum/my-pending', { pending_requests: [QUORUM_REQUEST] })();
  await act(() => page.app().quorum.pollQuorumRequests());
  fireEvent.click(await screen.findByTestId('quorum-approve'));
  await waitFor(() => expect(wire.count(VOTE)).toBe(1));
}

/** Has the share dialog authorize Bruno's node for the document. */
async function share(page: Page) {
  documents.listShareTargets.mockResolvedValue([{ node_id: OTHER_PEER.node_id, node_name: 'Bruno', owner_email: 'b@example.org', kem_public_key: 'PK2' }]);
  act(() => page.app().vault.setShareDoc(DOC as never));
  fireEvent.click(await screen.findByTestId('share-target'));
  await waitFor(() => expect(documents.downloadEnvelope).toHaveBeenCalled());
}
const UPLOAD = 'POST /api/documents/encrypt-for-node';
const dictation = (andSend: boolean): Work => ({
  key: DICTATE,
  reply: { text: 'testo dettato' },
  start: async (page) => {
    await openConversation(page);
    await act(() => page.recorder().start('dictate'));
    act(() => void page.recorder().dictate(andSend));
    await waitFor(() => expect(wire.count(DICTATE)).toBe(1));
  },
  landed: (page) =>
    (page.app().chat.composer.composerText.includes('testo dettato') && 'the text is in the composer') ||
    (mesh.sendChatMessage.mock.calls.length > 0 && 'the text was sent'),
});

const work: Record<string, Work> = {
  'a dictation into the composer': dictation(false),
  'a dictation sent at once': dictation(true),
  'an upload of two files': {
    key: UPLOAD,
    reply: { document: {} },
    start: async (page) => {
      const files = [new File(['uno'], 'uno.txt'), new File(['due'], 'due.txt')];
      act(() => void page.app().vault.uploadFiles(files));
      await waitFor(() => expect(wire.count(UPLOAD)).toBe(1));
    },
    next: UPLOAD,
    landed: () => wire.count(UPLOAD) > 1 && 'the second file went out',
  },
  'a contact request': {
    key: 'POST /api/friends/request',
    reply: { peer_nickname: 'bruno' },
    start: async (page) => {
      act(() => page.app().contacts.openFriendsDialog());
      act(() => void page.app().contacts.sendContactRequest('@bruno', true));
      await waitFor(() => expect(wire.count('POST /api/friends/request')).toBe(1));
    },
    landed: (page) => page.app().contacts.success || page.app().contacts.error,
  },
  'a group being created': {
    key: 'POST /api/mesh/groups',
    reply: { group: { id: 'g1', name: 'Progetto', members: [] } },
    start: async (page) => {
      act(() => page.app().chat.groups.openNewGroup());
      act(() => {
        page.app().chat.groups.setGroupName('Progetto');
        page.app().chat.groups.toggleMember(PEER.node_id);
      });
      act(() => void page.app().chat.groups.submitGroup());
      await waitFor(() => expect(wire.count('POST /api/mesh/groups')).toBe(1));
    },
    landed: (page) => page.app().chat.lists.selectedGroup,
  },
  'a voice message being stopped': {
    key: 'POST /api/mesh/send',
    reply: { message: MESSAGE },
    // The microphone gives the recording back only after the road.
    hold: () => {
      const stopped = held<unknown>();
      native.invokeNative.mockImplementation(async (cmd: string) => (cmd === 'voice_record_stop' ? stopped.promise : null));
      return () => stopped.settle({ wav_base64: btoa('RIFF-voce'), duration_sec: 2, waveform: [] });
    },
    start: async (page) => {
      await openConversation(page);
      await act(() => page.recorder().start('voice'));
      act(() => void page.recorder().stopAndSend());
      await waitFor(() => expect(native.invokeNative).toHaveBeenCalledWith('voice_record_stop'));
    },
    next: 'POST /api/mesh/send',
    landed: () => wire.count('POST /api/mesh/send') > 0 && 'the voice message went out',
  },
  'a message being encrypted for sending': {
    key: 'POST /api/mesh/send',
    reply: { message: MESSAGE },
    hold: () => {
      const sealed = held<never>();
      vi.mocked(pqcCrypto.encryptMeshPayload).mockReturnValueOnce(sealed.promise);
      return () => sealed.settle({ ciphertext: 'c3' } as never);
    },
    start: async (page) => {
      await openConversation(page);
      act(() => void page.app().chat.composer.submitComposer('nuovo messaggio'));
      await waitFor(() => expect(pqcCrypto.encryptMeshPayload).toHaveBeenCalled());
    },
    next: 'POST /api/mesh/send',
    landed: () => wire.count('POST /api/mesh/send') > 0 && 'the message went out',
  },
  "a quorum poll's answer": {
    key: 'GET /api/quorum/my-pending',
    reply: { pending_requests: [{ request_id: 'q1', node_id: ME, policy_name: 'Export' }] },
    start: async (page) => {
      act(() => void page.app().quorum.pollQuorumRequests());
      await waitFor(() => expect(wire.count('GET /api/quorum/my-pending')).toBeGreaterThan(0));
    },
    // The lock screen hides the modal: behind a lock the request is held, the modal not opened.
    landed: (page) => page.app().quorum.pendingQuorumRequests.length > 0 && 'the request is held',
  },
  'a message being deleted': {
    key: `DELETE /api/mesh/messages/${MESSAGE.id}`,
    ...REFUSED,
    start: async (page) => {
      await openConversation(page);
      act(() => void page.app().chat.composer.deleteChatMessage(MESSAGE));
      await waitFor(() => expect(wire.count(`DELETE /api/mesh/messages/${MESSAGE.id}`)).toBe(1));
    },
    landed: alerted,
  },
  'a document being deleted': {
    key: `DELETE /api/documents/${DOC.id}`,
    ...REFUSED,
    start: (page) => confirmed(() => page.app().vault.askDeleteDocument(DOC as never), `DELETE /api/documents/${DOC.id}`),
    landed: alerted,
  },
  'a folder being deleted': {
    key: 'DELETE /api/docspace/folders/f1',
    ...REFUSED,
    start: (page) =>
      confirmed(() => page.app().vault.askDeleteFolder({ id: 'f1', name: 'Vecchia', parent_id: null, scope: 'personal' } as never), 'DELETE /api/docspace/folders/f1'),
    landed: alerted,
  },
  'a group being deleted': {
    key: `DELETE /api/mesh/groups/${GROUP.id}`,
    ...REFUSED,
    start: (page) => confirmed(() => page.app().chat.groups.askDeleteOrLeave(GROUP as never), `DELETE /api/mesh/groups/${GROUP.id}`),
    landed: alerted,
  },
  'a quorum vote': {
    key: VOTE,
    reply: { request_status: 'pending', approvals_count: 1, required_approvals: 2 },
    start: approve,
    landed: () => voted.mock.calls.length > 0 && 'the vote went through',
  },
  "a quorum vote whose node key the core asks to prove first": {
    key: VOTE,
    status: 403,
    reply: { detail: 'Chiave del nodo non registrata' },
    start: approve,
    // The same vote, sent again once the keys were proven.
    next: VOTE,
    landed: () => wire.count(VOTE) > 1 && 'the vote was sent again',
  },
  'a share being sent': {
    key: SHARE,
    ...REFUSED,
    start: async (page) => {
      await share(page);
      await waitFor(() => expect(wire.count(SHARE)).toBe(1));
    },
    landed: alerted,
  },
  "a share whose document is being downloaded": {
    key: SHARE,
    reply: null,
    hold: () => {
      const download = held<unknown>();
      documents.downloadEnvelope.mockReturnValueOnce(download.promise);
      return () => download.settle({});
    },
    start: async (page) => {
      wire.hold(SHARE, { share: { recipient_node_id: OTHER_PEER.node_id } })();
      await share(page);
    },
    next: SHARE,
    landed: () => wire.count(SHARE) > 0 && 'the share went out',
  },
  'an incoming call being answered': {
    key: `POST /api/mesh/calls/${RINGING.id}/answer`,
    reply: { call: { ...RINGING, status: 'active' } },
    start: async (page) => {
      // The active-call poll's first answer (no call) is in, so that it takes no call away.
      await waitFor(() => expect(page.client.getQueryState(chatKeys.activeCall(ME))?.fetchStatus).toBe('idle'));
      core.activeCall = RINGING;
      act(() => page.app().calls.onCallUpdated(RINGING));
      fireEvent.click(await screen.findByTestId('call-answer'));
      await waitFor(() => expect(wire.count(`POST /api/mesh/calls/${RINGING.id}/answer`)).toBe(1));
    },
    landed: (page) => page.app().calls.currentCall?.status === 'active' && 'the answered call is held',
  },
  'an edit being saved': {
    key: `PUT /api/mesh/messages/${MESSAGE.id}`,
    reply: { message: { ...MESSAGE, ciphertext: 'c2' } },
    start: async (page) => {
      await editMessage(page);
      // The conversation's next page holds the edited message.
      mesh.listMessages.mockResolvedValue({ messages: [{ ...MESSAGE, ciphertext: 'c2' }], hasMore: false });
      act(() => void page.app().chat.composer.submitComposer(EDITED));
      await waitFor(() => expect(wire.count(`PUT /api/mesh/messages/${MESSAGE.id}`)).toBe(1));
    },
    landed: (page) => Object.values(page.app().chat.conversation.decryptedTexts).includes(EDITED) && page.app().chat.conversation.decryptedTexts,
  },
};

// The roads that end each work; on a road not named it goes on.
const endedBy: Record<keyof typeof work, WipeRoad[]> = {
  'a dictation into the composer': NEW_OWNER,
  'a dictation sent at once': NEW_OWNER,
  'an upload of two files': NEW_OWNER,
  'a contact request': EVERY,
  'a group being created': EVERY,
  'a voice message being stopped': NEW_OWNER,
  'a message being encrypted for sending': NEW_OWNER,
  "a quorum poll's answer": NEW_OWNER,
  'a message being deleted': EVERY,
  'a document being deleted': EVERY,
  'a folder being deleted': EVERY,
  'a group being deleted': EVERY,
  // The lock screen only hides the quorum modal: a vote goes on behind it.
  'a quorum vote': NEW_OWNER,
  'a quorum vote whose node key the core asks to prove first': NEW_OWNER,
  'a share being sent': EVERY,
  'a share whose document is being downloaded': EVERY,
  'an incoming call being answered': EVERY,
  'an edit being saved': EVERY,
};

describe('work under way, its reply held back across every road', () => {
  beforeEach(async () => {
    wire.sent = [];
    wire.held.clear();
    ApiClient.defaults.adapter = coreAdapter(onWire);
    const actual = await vi.importActual<typeof import('../api/mesh')>('../api/mesh');
    mesh.editChatMessage.mockImplementation(actual.editChatMessage);
    mesh.sendChatMessage.mockImplementation(actual.sendChatMessage);
    const actualQuorum = await vi.importActual<typeof import('../api/quorum')>('../api/quorum');
    quorum.listPendingQuorumRequests.mockImplementation(actualQuorum.listPendingQuorumRequests);
    vi.spyOn(pqcCrypto, 'encryptMeshPayload').mockResolvedValue({ ciphertext: 'c2' } as never);
    vi.spyOn(pqcCrypto, 'signNodeChallenge').mockResolvedValue('firma');
    vi.spyOn(pqcCrypto, 'wrapDocumentKeyForRecipient').mockResolvedValue({ kem_algorithm: 'ML-KEM-768' } as never);
    vi.spyOn(pqcCrypto, 'deriveVoiceCallSessionKey').mockImplementation(async () => ({ sessionKey: Uint8Array.from({ length: 32 }, (_, i) => i + 1), fingerprint: '' }));
    vi.spyOn(pqcCrypto, 'signVoiceCallAnswer').mockResolvedValue('firma');
    native.invokeNative.mockImplementation(async (cmd: string) => (cmd === 'voice_record_stop' ? { wav_base64: btoa('RIFF') } : null));
  });
  afterEach(() => {
    delete ApiClient.defaults.adapter;
  });

  const workRows = Object.keys(work).flatMap((name) => WIPE_ROADS.map((road) => [name, road, endedBy[name].includes(road)] as const));
  it.each(workRows)('%s, then %s: ended %s', async (name, road, ended) => {
    const w = work[name];
    const page = await openPage();
    const release = w.hold?.() ?? wire.hold(w.key, w.reply, w.status);
    await w.start(page);
    await roads[road](page);
    const sentAtRoad = wire.sent.length;
    release();
    await settle();
    await settle();
    if (ended) {
      expect(w.landed(page) || false).toBe(false);
      if (w.next) expect(wire.sent.slice(sentAtRoad)).not.toContain(w.next);
    } else {
      await waitFor(() => expect(w.landed(page)).toBeTruthy());
    }
  });

  it.each(Object.keys(work))('%s with no road lands', async (name) => {
    const w = work[name];
    const page = await openPage();
    const release = w.hold?.() ?? wire.hold(w.key, w.reply, w.status);
    await w.start(page);
    release();
    await waitFor(() => expect(w.landed(page)).toBeTruthy());
  });
});

describe('an active-call answer on its way', () => {
  it.each(WIPE_ROADS)('across %s brings no call back', async (road) => {
    const page = await openPage();
    await waitFor(() => expect(page.client.getQueryState(chatKeys.activeCall(ME))?.fetchStatus).toBe('idle'));
    core.activeCall = CALL;
    act(() => page.app().calls.onCallUpdated(CALL));
    const answer = held<CallRecord | null>();
    const asked = calls.getActiveCall.mock.calls.length;
    calls.getActiveCall.mockImplementationOnce(() => answer.promise);
    act(() => void page.client.refetchQueries({ queryKey: chatKeys.activeCall(ME) }));
    await waitFor(() => expect(calls.getActiveCall).toHaveBeenCalledTimes(asked + 1));
    await roads[road](page);
    answer.settle(CALL);
    await settle();
    expect(page.app().calls.currentCall).toBeNull();
  });
});
