// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import type { CallRecord } from '../api/calls';
import { chatKeys } from '../api/queryKeys';
import { it as italian } from '../i18n/it';

vi.mock('../crypto/pqcCrypto', () => ({ pqcCrypto: { releaseCallKey: () => undefined } }));

import { Scope } from '../sender/scope';
import { useActiveCallSync, useCalls } from './useCalls';

const LIVE = new Scope();

const ringing: CallRecord = { id: 'c1', status: 'ringing', caller_node_id: 'peer', callee_node_id: 'me' } as CallRecord;

describe('the active-call poll handed to the held call', () => {
  it('draws nothing for answers that change nothing, and holds a call that arrives or ends', async () => {
    const client = new QueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    let renders = 0;
    const hook = renderHook(
      () => {
        renders += 1;
        const calls = useCalls({ nodeId: 'me', texts: italian, alert: () => undefined, scope: () => LIVE });
        useActiveCallSync(calls, 'me');
        return calls;
      },
      { wrapper },
    );
    const answer = async (call: CallRecord | null) => {
      await act(async () => {
        client.setQueryData(chatKeys.activeCall('me'), call);
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    };
    // A real change first, as a lock or a call would bring, then the idle answers.
    await answer(ringing);
    expect(hook.result.current.currentCall).toEqual(ringing);
    await answer(null);
    expect(hook.result.current.currentCall).toBeNull();
    const before = renders;
    for (let i = 0; i < 5; i++) await answer(null);
    expect(renders).toBe(before);
    await answer(ringing);
    expect(hook.result.current.currentCall).toEqual(ringing);
    hook.unmount();
    client.clear();
  });
});
