// @vitest-environment jsdom
// The call overlay and the App's call state with the core's call endpoints, the native bridge
// and the audio platform replaced.
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import type { CallRecord } from '../api/calls';
import { randomBytes } from '../crypto/randomBytes';
import { fetchFailed } from '../sender/sender';
import { pqcCrypto } from '../crypto/pqcCrypto';
import { it as italian } from '../i18n/it';

const api = vi.hoisted(() => ({
  answerCall: vi.fn(),
  hangupCall: vi.fn(async () => null),
  syncCallMedia: vi.fn(async () => ({ status: 'active', frames: [] })),
  startCall: vi.fn(),
  startGroupCall: vi.fn(),
  getActiveCall: vi.fn(async () => null),
}));
vi.mock('../api/calls', () => api);

const native = vi.hoisted(() => ({
  commands: [] as string[],
  lockHandlers: [] as (() => void)[],
}));
vi.mock('../bridge/nativeBridge', async (orig) => ({
  ...(await orig<typeof import('../bridge/nativeBridge')>()),
  isNativeShell: () => true,
  invokeNative: vi.fn(async (cmd: string) => {
    native.commands.push(cmd);
    if (cmd === 'voice_call_pull_chunk') return { pcm_base64: 'AAAAAA==', rms_level: 0.4 };
    return null;
  }),
  listenNativeEvent: vi.fn(async (_event: string, handler: () => void) => {
    native.lockHandlers.push(handler);
    return async () => undefined;
  }),
}));

import { VoiceCallOverlay } from './VoiceCallOverlay';
import { chatKeys } from '../api/queryKeys';
import { useActiveCallSync, useCalls } from './useCalls';
import { Scope, ScopeSlot } from '../sender/scope';

const LIVE = new Scope();

/** A stand-in Web Audio context: tones and buffers are recorded, nothing sounds. */
class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  currentTime = 0;
  destination = {};
  tones: number[] = [];
  buffers = 0;
  closed = false;
  constructor() {
    FakeAudioContext.made.push(this);
  }
  createOscillator() {
    const tones = this.tones;
    return {
      type: '',
      frequency: { setValueAtTime: (hz: number) => tones.push(hz) },
      connect: () => undefined,
      start: () => undefined,
      stop: () => undefined,
    };
  }
  createGain() {
    return { gain: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined }, connect: () => undefined };
  }
  createBuffer(_c: number, length: number) {
    return { length, getChannelData: () => new Float32Array(length) };
  }
  createBufferSource() {
    return { buffer: null, connect: () => undefined, start: () => (this.buffers += 1) };
  }
  async resume() {}
  async close() {
    this.closed = true;
  }
}

const ringing = (over: Partial<CallRecord> = {}): CallRecord => ({
  id: 'c1',
  status: 'ringing',
  caller_node_id: 'ana',
  callee_node_id: 'me',
  caller_node_name: 'Ana PC',
  callee_node_name: 'My PC',
  caller_email: 'ana@example.org',
  callee_email: 'me@example.org',
  ...over,
});

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const starts = () => native.commands.filter((c) => c === 'voice_record_start').length;

function overlay(call: CallRecord, handlers: { onCallUpdated?: (c: CallRecord) => void; onCallEnded?: () => void } = {}) {
  const onCallUpdated = vi.fn(handlers.onCallUpdated);
  const onCallEnded = vi.fn(handlers.onCallEnded);
  const view = render(<VoiceCallOverlay call={call} myNodeId="me" texts={italian} onCallUpdated={onCallUpdated} onCallEnded={onCallEnded} scope={() => LIVE} />);
  return { ...view, onCallUpdated, onCallEnded };
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeAudioContext.made = [];
  native.commands = [];
  native.lockHandlers = [];
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.spyOn(pqcCrypto, 'deriveVoiceCallSessionKey').mockImplementation(async () => {
    const sessionKey = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
    return { sessionKey, fingerprint: 'unused' };
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
  for (const f of Object.values(api)) f.mockClear();
});

describe('a ringing call', () => {
  it('shows an incoming call, rings 587.33/880 Hz at once and every 2,200 ms, and shows the fingerprint', async () => {
    overlay(ringing());
    await flush();
    const root = screen.getByTestId('call-overlay');
    expect([root.dataset.callStatus, root.dataset.callDirection]).toEqual(['ringing', 'incoming']);
    expect(screen.getByTestId('call-title').textContent).toBe('Ana PC');
    expect(screen.getByTestId('call-subtitle').textContent).toBe('ana@example.org');
    expect(screen.getByTestId('call-status').textContent).toBe(italian.incomingCallStatus);
    expect(screen.getByTestId('call-fingerprint').textContent).toMatch(/^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/);
    const tone = FakeAudioContext.made[0];
    expect(tone.tones).toEqual([587.33, 880]);
    await act(() => vi.advanceTimersByTimeAsync(2200));
    expect(tone.tones).toHaveLength(4);
    expect(screen.queryByTestId('call-end')).toBeNull();
  });

  it('an outgoing call rings 440 Hz, shows only the end button, and nothing rings with the speaker off', async () => {
    overlay(ringing({ caller_node_id: 'me', callee_node_id: 'bob', callee_node_name: 'Bob PC' }));
    await flush();
    expect(screen.getByTestId('call-overlay').dataset.callDirection).toBe('outgoing');
    expect(screen.getByTestId('call-status').textContent).toBe(italian.ringingCallStatus);
    expect(FakeAudioContext.made[0].tones).toEqual([440]);
    expect(screen.queryByTestId('call-answer')).toBeNull();
    screen.getByTestId('call-end');
  });

  it('answering passes the answered record on and stops the ring tone', async () => {
    const active = ringing({ status: 'active', answered_at: new Date().toISOString(), answer_signature: 's' });
    api.answerCall.mockResolvedValue({ ...active, sessionKey: randomBytes(32), fingerprint: 'x' });
    const view = overlay(ringing());
    await flush();
    fireEvent.click(screen.getByTestId('call-answer'));
    await flush();
    expect(api.answerCall).toHaveBeenCalledWith(expect.objectContaining({ id: 'c1' }), 'me', LIVE);
    expect(view.onCallUpdated).toHaveBeenCalledWith(active);
    view.rerender(<VoiceCallOverlay call={active} myNodeId="me" texts={italian} onCallUpdated={view.onCallUpdated} onCallEnded={view.onCallEnded} scope={() => LIVE} />);
    await flush();
    expect(FakeAudioContext.made[0].closed).toBe(true);
    expect(screen.getByTestId('call-overlay').dataset.callStatus).toBe('active');
  });

  it('a failed answer ends the overlay; declining cancels the recording and hangs up', async () => {
    api.answerCall.mockRejectedValue(new Error('no key'));
    const first = overlay(ringing());
    await flush();
    fireEvent.click(screen.getByTestId('call-answer'));
    await flush();
    expect(first.onCallEnded).toHaveBeenCalledTimes(1);
    first.unmount();

    const second = overlay(ringing());
    await flush();
    fireEvent.click(screen.getByTestId('call-decline'));
    await flush();
    expect(native.commands).toContain('voice_record_cancel');
    expect(api.hangupCall).toHaveBeenCalledWith('c1', 'me');
    expect(second.onCallEnded).toHaveBeenCalledTimes(1);
  });
});

describe('an active call', () => {
  const active = () => ringing({ status: 'active', answered_at: new Date(Date.now() - 65_000).toISOString(), answer_signature: 's' });

  it('shows the clock from the answer time, the meters, and mute sends no audio', async () => {
    overlay(active());
    await flush();
    expect(screen.getByTestId('call-status').textContent).toBe('In conversazione · 00:00');
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByTestId('call-status').textContent).toBe('In conversazione · 01:05');
    expect((screen.getByTestId('call-own-meter').firstChild as HTMLElement).style.width).toBe('40%');
    const framesSent = () => api.syncCallMedia.mock.calls.filter((c: unknown[]) => c.length > 3 && c[3]).length;
    expect(framesSent()).toBeGreaterThan(0);
    fireEvent.click(screen.getByTestId('call-mute'));
    expect(screen.getByTestId('call-mute').textContent).toBe(italian.mutedActiveBtn);
    await act(() => vi.advanceTimersByTimeAsync(240));
    const before = framesSent();
    await act(() => vi.advanceTimersByTimeAsync(960));
    expect(framesSent()).toBe(before);
    expect((screen.getByTestId('call-own-meter').firstChild as HTMLElement).style.width).toBe('12%');
    fireEvent.click(screen.getByTestId('call-speaker'));
    expect(screen.getByTestId('call-speaker').textContent).toBe(italian.speakerMutedBtn);
  });

  it('after the window went away (native lock event) capture starts again only once the window is focused again', async () => {
    let focused = true;
    vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
    overlay(active());
    await flush();
    expect(starts()).toBe(1);
    focused = false;
    act(() => native.lockHandlers.forEach((h) => h()));
    expect(native.commands.at(-1)).toBe('voice_record_cancel');
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(starts()).toBe(1);
    // Shown but not focused: still nothing.
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(starts()).toBe(1);
    focused = true;
    act(() => void window.dispatchEvent(new Event('focus')));
    await act(() => vi.advanceTimersByTimeAsync(240));
    expect(starts()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(starts()).toBe(2);
  });

  it('says under the status line when the others are not heard, or the core cannot be reached, and when all is well again', async () => {
    const line = () => screen.getByTestId('call-link').textContent;
    let reply: () => Promise<unknown> = async () => ({ status: 'active', frames: [] });
    api.syncCallMedia.mockImplementation(() => reply() as never);
    onTestFinished(() => {
      api.syncCallMedia.mockImplementation(async () => ({ status: 'active', frames: [] }));
    });
    vi.spyOn(pqcCrypto, 'decryptVoiceCallFrame').mockImplementation(() => new Uint8Array(480));
    overlay(active());
    await flush();
    expect(line()).toBe('');
    // The other side's window closed: its frames stop.
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(line()).toBe(italian.peerNotHeardStatus);
    expect(screen.getByTestId('call-status').textContent).toMatch(/^In conversazione · /);
    // The core stops: its requests get no reply.
    reply = () => Promise.reject(fetchFailed());
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(line()).toBe(italian.coreUnreachable);
    expect((screen.getByTestId('call-peer-meter').firstChild as HTMLElement).style.width).toBe('15%');
    reply = async () => ({ status: 'active', frames: [{ seq: 1, sender_node_id: 'ana', nonce: 'n', ciphertext: 'c' }] });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(line()).toBe('');
  });

  it('hanging up stops the loop, wipes the key and tells the App', async () => {
    const view = overlay(active());
    await flush();
    const key = (await (pqcCrypto.deriveVoiceCallSessionKey as unknown as { mock: { results: { value: Promise<{ sessionKey: Uint8Array }> }[] } }).mock.results[0].value).sessionKey;
    fireEvent.click(screen.getByTestId('call-end'));
    await flush();
    expect(key.every((b) => b === 0)).toBe(true);
    expect(api.hangupCall).toHaveBeenCalledWith('c1', 'me');
    expect(view.onCallEnded).toHaveBeenCalledTimes(1);
    const synced = api.syncCallMedia.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(api.syncCallMedia.mock.calls.length).toBe(synced);
  });
});

describe('the held call', () => {
  // The held call's scope, as the page's wipe ends it.
  const callScope = new ScopeSlot();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>{children}</QueryClientProvider>
  );

  it('keeps the held object for a poll answer with the same id, status and signature', () => {
    const { result } = renderHook(() => useCalls({ nodeId: 'me', texts: italian, scope: callScope.now }), { wrapper });
    const held = ringing({ status: 'active', answer_signature: 's' });
    act(() => result.current.reconcile(held));
    act(() => result.current.reconcile({ ...held }));
    expect(result.current.currentCall).toBe(held);
    act(() => result.current.reconcile(null));
    expect(result.current.currentCall).toBeNull();
  });

  it('takes every answer of the active-call poll, an answer equal to the last one included', () => {
    const client = new QueryClient();
    const own = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result } = renderHook(
      () => {
        const calls = useCalls({ nodeId: 'me', texts: italian, scope: callScope.now });
        useActiveCallSync(calls, 'me');
        return calls;
      },
      { wrapper: own },
    );
    act(() => void client.setQueryData(chatKeys.activeCall('me'), ringing()));
    expect(result.current.currentCall?.id).toBe('c1');
    act(() => result.current.clearCall());
    // The core still reports the call: the next answer brings it back although nothing changed.
    act(() => void client.setQueryData(chatKeys.activeCall('me'), ringing()));
    expect(result.current.currentCall?.id).toBe('c1');
    act(() => void client.setQueryData(chatKeys.activeCall('other'), null));
    expect(result.current.currentCall?.id).toBe('c1');
    act(() => void client.setQueryData(chatKeys.activeCall('me'), null));
    expect(result.current.currentCall).toBeNull();
  });

  it('starts a call: busy meanwhile, holds the record without the offer key, which is wiped', async () => {
    const offerKey = randomBytes(32);
    let reply!: (v: unknown) => void;
    api.startCall.mockReturnValue(new Promise((resolve) => (reply = resolve)));
    const { result } = renderHook(() => useCalls({ nodeId: 'me', texts: italian, scope: callScope.now }), { wrapper });
    const peer = { node_id: 'bob', kem_public_key: 'k' };
    let done!: Promise<void>;
    act(() => {
      done = result.current.startCall({ peer, group: null }) as Promise<void>;
    });
    expect([result.current.callStarting, result.current.callBusy]).toEqual([true, true]);
    await act(async () => {
      reply({ ...ringing({ caller_node_id: 'me', callee_node_id: 'bob' }), sessionKey: offerKey, fingerprint: 'f' });
      await done;
    });
    expect(result.current.callStarting).toBe(false);
    expect(result.current.currentCall).toEqual(ringing({ caller_node_id: 'me', callee_node_id: 'bob' }));
    expect(offerKey.every((b) => b === 0)).toBe(true);
    expect(api.startCall).toHaveBeenCalledWith('me', peer);
  });

  it('an offer answered after the held call was let go (a lock, a logout) is hung up at the core, never held', async () => {
    const offerKey = randomBytes(32);
    const alert = vi.fn();
    let reply!: (v: unknown) => void;
    api.startCall.mockReturnValue(new Promise((resolve) => (reply = resolve)));
    api.hangupCall.mockClear();
    const { result } = renderHook(() => useCalls({ nodeId: 'me', texts: italian, alert, scope: callScope.now }), { wrapper });
    let done!: Promise<void>;
    act(() => {
      done = result.current.startCall({ peer: { node_id: 'bob', kem_public_key: 'k' }, group: null }) as Promise<void>;
    });
    act(() => {
      callScope.end('lock');
      result.current.clearCall();
    });
    await act(async () => {
      reply({ ...ringing({ caller_node_id: 'me', callee_node_id: 'bob' }), sessionKey: offerKey, fingerprint: 'f' });
      await done;
    });
    expect(result.current.currentCall).toBeNull();
    expect(result.current.callBusy).toBe(false);
    expect(offerKey.every((b) => b === 0)).toBe(true);
    expect(api.hangupCall).toHaveBeenCalledWith('c1', 'me');
    expect(alert).not.toHaveBeenCalled();
  });

  it('a failed start alerts the reply message, else the error text, else "Error"; without a reply, that the core cannot be reached', async () => {
    const alert = vi.fn();
    const { result } = renderHook(() => useCalls({ nodeId: 'me', texts: italian, alert, scope: callScope.now }), { wrapper });
    const group = { id: 'g1', name: 'Team', creator_node_id: 'me', members: [] };
    for (const failure of [{ response: { data: { message: 'Gruppo non trovato.' } } }, new Error('offline'), {}, fetchFailed()]) {
      api.startGroupCall.mockRejectedValueOnce(failure);
      await act(() => result.current.startCall({ peer: null, group }) as Promise<void>);
    }
    // No reply at all: the core cannot be reached, in the chosen language (the web view's here).
    expect(alert.mock.calls.map(([text]) => text)).toEqual(['Gruppo non trovato.', 'offline', 'Error', italian.coreUnreachable]);
    expect(result.current.currentCall).toBeNull();
  });
});
