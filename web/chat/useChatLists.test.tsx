// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import type { MeshPeer } from '../api/mesh';
import { chatKeys } from '../api/queryKeys';
import { uiTexts } from '../i18n';

const api = vi.hoisted(() => ({ listPeers: vi.fn<() => Promise<MeshPeer[]>>() }));
vi.mock('../api/mesh', () => ({ listPeers: api.listPeers, listGroups: async () => [] }));
vi.mock('../api/contacts', () => ({ listFriends: async () => ({ friends: [], incoming_requests: [], outgoing_requests: [] }) }));
vi.mock('../api/calls', () => ({ getActiveCall: async () => null }));
vi.mock('../bridge/nativeBridge', () => ({ invokeNative: async () => undefined }));

import { useChatLists } from './useChatLists';

const peer = (node_id: string, last_seen_at: string): MeshPeer => ({ node_id, name: node_id, runtime_status: 'online', last_seen_at });

describe('the peer list', () => {
  it('leaves this node out, and an answer that changes only this node draws nothing again', async () => {
    api.listPeers.mockResolvedValue([peer('me', 't1'), peer('other', 't1')]);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    let renders = 0;
    const hook = renderHook(
      () => {
        renders += 1;
        return useChatLists({ signedIn: true, nodeId: 'me', locked: false, needsPinSetup: false }, uiTexts.it);
      },
      { wrapper },
    );
    await waitFor(() => expect(hook.result.current.peerList.map((p) => p.node_id)).toEqual(['other']));
    const shown = hook.result.current.peerList;
    const rendersBefore = renders;

    // This node's own heartbeat moved its last-seen time: nothing that is shown changed.
    api.listPeers.mockResolvedValue([peer('me', 't2'), peer('other', 't1')]);
    await act(async () => {
      await client.refetchQueries({ queryKey: chatKeys.peers('me') });
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(hook.result.current.peerList).toBe(shown);
    expect(renders).toBe(rendersBefore);

    // Another node's entry changed: the list follows it.
    api.listPeers.mockResolvedValue([peer('me', 't2'), peer('other', 't3')]);
    await client.refetchQueries({ queryKey: chatKeys.peers('me') });
    await waitFor(() => expect(hook.result.current.peerList[0].last_seen_at).toBe('t3'));
    hook.unmount();
    client.clear();
  });
});
