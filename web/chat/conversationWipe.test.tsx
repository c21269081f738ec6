// @vitest-environment jsdom
// The open conversation and its composer around the page's wipes: an attachment being opened
// when the vault locks, the user logs out or the node changes; what the lock takes from the
// composer; a send in flight; the contents of opened attachments once their preview closes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import type { MeshMessage } from '../api/mesh';
import { fetchFailed } from '../sender/sender';
import { ScopeSlot, type Scope } from '../sender/scope';
import { it as italian } from '../i18n/it';

const mesh = vi.hoisted(() => ({
  listMessages: vi.fn(),
  listGroupMessages: vi.fn(),
  listPeers: vi.fn(),
  getMessage: vi.fn(),
  getGroupMessage: vi.fn(),
  sendChatMessage: vi.fn(),
  editChatMessage: vi.fn(),
}));
vi.mock('../api/mesh', () => mesh);
const crypto = vi.hoisted(() => ({
  openMessageKeys: vi.fn(),
  decryptMeshMessage: vi.fn(),
  openVelparcelAttachment: vi.fn(),
  releaseFile: vi.fn(),
}));
vi.mock('../crypto/pqcCrypto', () => ({ pqcCrypto: crypto, MessageKeysWiped: class extends Error {} }));

import { useComposer } from './useComposer';
import { useConversation } from './useConversation';
import type { ChatGate, ChatLists } from './useChatLists';

const PEER = { node_id: 'peer', kem_public_key: 'PK' };
const LISTS = { selectedPeer: PEER, selectedGroup: null, peerList: [PEER] } as unknown as ChatLists;
const OPEN: ChatGate = { signedIn: true, nodeId: 'me', locked: false, needsPinSetup: false };
const CONTENT = JSON.stringify({ filename: 'page2.html', mimeType: 'text/html', size: 2, base64: 'aGk=' });
const attachment = (over: Partial<MeshMessage> = {}): MeshMessage => ({
  id: 'a1', sender_node_id: 'peer', created_at: '2026-01-01T10:00:00Z', message_type: 'velparcel',
  metadata: { filename: 'report.pdf', mime_type: 'application/pdf' }, ...over,
});

/** A promise the test settles when it chooses. */
function held<T>() {
  let settle!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (settle = resolve));
  return { promise, settle };
}

function mount(onPreview = vi.fn()) {
  // The scopes as the page's wipe ends them: the decrypted texts' (and the edits') on every road.
  const textsScope = new ScopeSlot();
  const sends = new ScopeSlot();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const view = renderHook(
    ({ gate, lists }: { gate: ChatGate; lists: ChatLists }) => {
      const conversation = useConversation(gate, lists, italian, onPreview, textsScope.now);
      const composer = useComposer(gate, lists, conversation, italian, { texts: textsScope.now, edits: textsScope.now, sends: sends.now });
      return { conversation, composer };
    },
    { initialProps: { gate: OPEN, lists: LISTS }, wrapper },
  );
  return {
    ...view,
    onPreview,
    textsScope,
    gate: (over: Partial<ChatGate>) => view.rerender({ gate: { ...OPEN, ...over }, lists: LISTS }),
    select: (lists: ChatLists) => view.rerender({ gate: OPEN, lists }),
  };
}
type Mounted = ReturnType<typeof mount>;

beforeEach(() => {
  vi.resetAllMocks();
  mesh.listMessages.mockResolvedValue({ messages: [], hasMore: false });
  mesh.listPeers.mockResolvedValue([]);
  crypto.openMessageKeys.mockResolvedValue(null);
  crypto.decryptMeshMessage.mockResolvedValue(CONTENT);
  vi.spyOn(window, 'alert').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('an attachment being opened when the page wipes', () => {
  const wiped = (v: Mounted, road: string) => {
    v.textsScope.end(road);
    v.result.current.conversation.clearDecryptedTexts();
  };
  const wipes: [string, (v: Mounted) => void][] = [
    ['the vault locks', (v) => { wiped(v, 'lock'); v.gate({ locked: true }); }],
    ['the user logs out', (v) => { wiped(v, 'logout'); v.gate({ signedIn: false }); }],
    ['the node changes', (v) => { wiped(v, 'nodeChange'); v.gate({ nodeId: 'other' }); }],
  ];

  it.each(wipes)('download held, then %s: nothing is decrypted, kept or shown', async (_name, wipe) => {
    const download = held<MeshMessage>();
    // As the request layer hands it: to no one once the request's scope has ended.
    mesh.getMessage.mockImplementation((_id: string, _node: string, within: Scope) => within.held(download.promise));
    const v = mount();
    let opening!: Promise<void>;
    act(() => void (opening = v.result.current.conversation.openAttachment(attachment())));
    act(() => wipe(v));
    await act(async () => {
      download.settle(attachment({ ciphertext: 'c' }));
      await Promise.race([opening, download.promise.then(() => undefined)]);
    });
    expect(crypto.decryptMeshMessage).not.toHaveBeenCalled();
    expect(crypto.openVelparcelAttachment).not.toHaveBeenCalled();
    expect(v.result.current.conversation.decryptedTexts).toEqual({});
    expect(v.onPreview).not.toHaveBeenCalled();
    expect(window.alert).not.toHaveBeenCalled();
  });

  it.each(wipes)('file held, then %s: the late file is wiped and its content dropped', async (_name, wipe) => {
    const file = held<{ blobUrl: string; filename: string }>();
    crypto.openVelparcelAttachment.mockReturnValue(file.promise);
    const v = mount();
    let opening!: Promise<void>;
    act(() => void (opening = v.result.current.conversation.openAttachment(attachment({ ciphertext: 'c' }))));
    await waitFor(() => expect(crypto.openVelparcelAttachment).toHaveBeenCalled());
    act(() => wipe(v));
    const late = { blobUrl: 'blob:late', filename: 'page2.html' };
    await act(async () => {
      file.settle(late);
      await opening;
    });
    expect(crypto.releaseFile).toHaveBeenCalledWith(late);
    expect(v.result.current.conversation.decryptedTexts).toEqual({});
    expect(v.result.current.conversation.openedNames).toEqual({});
    expect(v.onPreview).not.toHaveBeenCalled();
  });

  it('opened in time: previewed, its opened name kept, its content gone once the preview closes', async () => {
    const file = { blobUrl: 'blob:1', filename: 'page2.html' };
    crypto.openVelparcelAttachment.mockResolvedValue(file);
    mesh.getMessage.mockResolvedValue(attachment({ ciphertext: 'c' }));
    const v = mount();
    await act(() => v.result.current.conversation.openAttachment(attachment()));
    expect(crypto.openVelparcelAttachment).toHaveBeenCalledWith('aGk=', 'page2.html', 'text/html');
    expect(v.onPreview).toHaveBeenCalledWith(file);
    expect(v.result.current.conversation.decryptedTexts).toEqual({ a1: CONTENT });
    act(() => v.result.current.conversation.dropOpenedAttachments());
    expect(v.result.current.conversation.decryptedTexts).toEqual({});
    expect(v.result.current.conversation.openedNames).toEqual({ a1: 'page2.html' });
  });
});

describe('the composer around wipes and sends', () => {
  const edited = { id: 'm1', sender_node_id: 'me', message_type: 'chat' } as MeshMessage;
  const OTHER = { ...LISTS, selectedPeer: { node_id: 'other', kem_public_key: 'PK2' } } as unknown as ChatLists;
  /** The conversation holds m1's decrypted text, and the composer is editing it. */
  function editing(v: Mounted) {
    act(() => v.result.current.conversation.recordEdit(edited, 'testo in chiaro'));
    act(() => v.result.current.composer.startEdit(edited));
  }

  // What the lock's part of the wipe takes from the composer: an edit, and text that began as a
  // decrypted message for as long as the composer holds it, even edited and after the edit ended.
  it.each<[string, (v: Mounted) => void, string]>([
    ['a draft of one\'s own stays', (v) => act(() => v.result.current.composer.setComposerText('bozza')), 'bozza'],
    ['an edit ends, its text goes', editing, ''],
    ['the text of an edit that another conversation ended goes', (v) => {
      editing(v);
      act(() => v.select(OTHER));
    }, ''],
    ['so does that text edited further', (v) => {
      editing(v);
      act(() => v.select(OTHER));
      act(() => v.result.current.composer.setComposerText((now) => `${now}, e altro`));
    }, ''],
    ['text typed after the composer was emptied stays', (v) => {
      editing(v);
      act(() => v.select(OTHER));
      act(() => v.result.current.composer.setComposerText(''));
      act(() => v.result.current.composer.setComposerText('nuovo'));
    }, 'nuovo'],
  ])('the lock: %s', (_name, before, left) => {
    const v = mount();
    before(v);
    act(() => v.result.current.composer.dropDecrypted());
    expect(v.result.current.composer.composerText).toBe(left);
    expect(v.result.current.composer.editingMessage).toBeNull();
  });

  it("an edit's reply that lands while another message is being edited ends only its own edit", async () => {
    const second = { id: 'm2', sender_node_id: 'me', message_type: 'chat' } as MeshMessage;
    const reply = held<MeshMessage>();
    mesh.editChatMessage.mockReturnValueOnce(reply.promise).mockResolvedValueOnce(second);
    const v = mount();
    editing(v);
    let saving!: Promise<void>;
    act(() => void (saving = v.result.current.composer.submitComposer('primo corretto')));
    act(() => v.result.current.conversation.recordEdit(second, 'secondo'));
    act(() => v.result.current.composer.startEdit(second));
    await act(async () => {
      reply.settle({ ...edited, ciphertext: 'c2' } as MeshMessage);
      await saving;
    });
    expect(v.result.current.composer.editingMessage?.id).toBe('m2');
    expect(v.result.current.composer.composerText).toBe('secondo');
    // Enter now saves the second edit, and posts nothing new.
    await act(() => v.result.current.composer.submitComposer('secondo corretto'));
    expect(mesh.editChatMessage.mock.calls.map(([id, , , text]) => [id, text])).toEqual([
      ['m1', 'primo corretto'],
      ['m2', 'secondo corretto'],
    ]);
    expect(mesh.sendChatMessage).not.toHaveBeenCalled();
    expect(v.result.current.composer.editingMessage).toBeNull();
  });

  it('another conversation ends the edit and keeps its text', () => {
    const v = mount();
    editing(v);
    act(() => v.select(OTHER));
    expect(v.result.current.composer.editingMessage).toBeNull();
    expect(v.result.current.composer.composerText).toBe('testo in chiaro');
  });

  it.each<[string, string | null, string]>([
    ['untouched during the send: emptied', null, ''],
    ['typed on during the send: kept', 'ciao, e poi', 'ciao, e poi'],
  ])('a send with the composer %s', async (_name, typedMeanwhile, left) => {
    const send = held<void>();
    mesh.sendChatMessage.mockReturnValue(send.promise);
    const v = mount();
    act(() => v.result.current.composer.setComposerText('ciao'));
    let sending!: Promise<void>;
    act(() => void (sending = v.result.current.composer.submitComposer('ciao')));
    if (typedMeanwhile !== null) act(() => v.result.current.composer.setComposerText(typedMeanwhile));
    await act(async () => {
      send.settle();
      await sending;
    });
    expect(v.result.current.composer.composerText).toBe(left);
  });

  it.each<[string, unknown, string]>([
    ['no reply: the core cannot be reached', fetchFailed(), italian.coreUnreachable],
    ['a refusal: its detail', { response: { status: 400, data: { detail: 'Troppo lungo' } } }, 'Troppo lungo'],
  ])('a failed send, %s', async (_name, failure, shown) => {
    mesh.sendChatMessage.mockRejectedValue(failure);
    const v = mount();
    await act(() => v.result.current.composer.submitComposer('ciao'));
    expect(window.alert).toHaveBeenCalledWith(shown);
  });
});
