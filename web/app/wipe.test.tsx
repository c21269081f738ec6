// @vitest-environment jsdom
// The page's one wipe as the App wires it: each kind of held secret and state is set up in a
// signed-in, unlocked page, then one road is taken (the lock, logout, a 401 that no re-login
// cures, the node forgotten); a kind that survives a road that must drop it fails its row. The
// core's replies and the native side are stand-ins; the crypto service is the real one, with its
// message and document decryption stubbed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { AxiosError, type AxiosAdapter } from 'axios';
import type { ReactNode } from 'react';
import type { CallRecord } from '../api/calls';
import type { MeshMessage } from '../api/mesh';
import type { NodeIdentity, Session } from '../bridge/nativeBridge';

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
vi.mock('../api/quorum', async (actual) => ({ ...(await actual<typeof import('../api/quorum')>()), listPendingQuorumRequests: async () => [] }));
vi.mock('../api/enrollment', async (actual) => ({ ...(await actual<typeof import('../api/enrollment')>()), sendHeartbeatWithTrust: async () => ({}) }));
const native = vi.hoisted(() => ({ invokeNative: vi.fn() }));
vi.mock('../bridge/nativeBridge', async (actual) => ({ ...(await actual<typeof import('../bridge/nativeBridge')>()), ...native }));

import { ApiClient, setAuthToken } from '../api/client';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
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

function mount() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const view = renderHook(() => useApp(), { wrapper });
  return { client, app: () => view.result.current };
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
  'an edit whose reply comes late': {
    setUp: async (page) => {
      await editMessage(page);
      const reply = held<MeshMessage>();
      mesh.editChatMessage.mockReturnValueOnce(reply.promise);
      let saving!: Promise<void>;
      act(() => void (saving = page.app().chat.composer.submitComposer(EDITED)));
      const edited = { ...MESSAGE, ciphertext: 'c2' };
      pending.push(async () => {
        mesh.listMessages.mockResolvedValue({ messages: [edited], hasMore: false });
        reply.settle(edited);
        await saving;
      });
    },
    late: async () => {
      for (const land of pending.splice(0)) await act(land);
    },
    left: (page) => Object.values(page.app().chat.conversation.decryptedTexts).includes(EDITED) && page.app().chat.conversation.decryptedTexts,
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
  'the confirmation dialog': EVERY,
  'a document being opened': EVERY,
  'the decrypted message texts': EVERY,
  'an edit whose reply comes late': EVERY,
  'the edit in the composer': EVERY,
  "a message's text left in the composer after the edit ended": EVERY,
  'a draft of my own': NEW_OWNER,
  'the selected conversation': ['nodeChange'],
  "the crypto service's buffers": EVERY,
  'the lists fetched from the core': NEW_OWNER,
};
// What a lock keeps: the user's own draft, the selection and the (still encrypted) lists.
const keptByLock = ['a draft of my own', 'the selected conversation', 'the lists fetched from the core'];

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
    decryptMeshMessage: async () => SECRET,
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
