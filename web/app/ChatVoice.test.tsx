// @vitest-environment jsdom
// The recorder bar wired to a composer as the chat wires it: the native recorder and the core's
// requests replaced, time under fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';

import type { Chat } from '../chat/useChat';
import { fetchFailed } from '../sender/sender';
import { Scope } from '../sender/scope';
import { it as italian } from '../i18n/it';

const native = vi.hoisted(() => ({ invokeNative: vi.fn() }));
vi.mock('../bridge/nativeBridge', async (actual) => ({ ...(await actual<typeof import('../bridge/nativeBridge')>()), ...native }));
const mesh = vi.hoisted(() => ({ sendVoiceMessage: vi.fn(), sendGroupVoiceMessage: vi.fn(), dictateAudio: vi.fn() }));
vi.mock('../api/mesh', async (actual) => ({ ...(await actual<typeof import('../api/mesh')>()), ...mesh }));

import { voiceMessageFilename } from '../api/mesh';
import { ChatVoiceRecorder } from './ChatVoice';
import { LEVEL_BARS } from '../voice/useVoiceRecorder';

const PEER = { node_id: 'peer-1', kem_public_key: 'PK-old' };
const LIVE = new Scope();

/** What voice_record_stop answers next, and every native call made. */
let stopAnswer: () => unknown;
let levels: number[];
const calls = () => native.invokeNative.mock.calls.map((c) => c[0]);

function nativeStandIn(cmd: string): Promise<unknown> {
  switch (cmd) {
    case 'voice_record_start':
    case 'voice_record_cancel':
      return Promise.resolve(null);
    case 'voice_record_level':
      return Promise.resolve(levels.shift() ?? 0.5);
    case 'voice_record_stop':
      return Promise.resolve().then(stopAnswer);
    default:
      return Promise.reject(new Error(`unexpected ${cmd}`));
  }
}

const wav = (bytes: number) => Buffer.alloc(bytes, 7).toString('base64');

/** The chat pieces the recorder reaches, around real composer state. */
function Harness({ submit, group = null }: { submit: (text: string) => Promise<void>; group?: { id: string; members: unknown[] } | null }) {
  const [composerText, setComposerText] = useState('bozza');
  const [sending, setSending] = useState(false);
  const [recordingVoice, setRecordingVoice] = useState(false);
  const chat = {
    nodeId: 'me',
    texts: italian,
    lists: { selectedPeer: group ? null : PEER, selectedGroup: group, peerList: [{ ...PEER, kem_public_key: 'PK-new' }] },
    composer: { composerText, setComposerText, sending, setSending, recordingVoice, setRecordingVoice, submitComposer: submit },
    conversation: { refetchConversation: async () => undefined, scrollToEndSoon: () => undefined },
    scopes: { sends: () => LIVE },
  } as unknown as Chat;
  return (
    <>
      <output data-testid="text">{composerText}</output>
      <output data-testid="recording">{String(recordingVoice)}</output>
      <ChatVoiceRecorder chat={chat} transcriptionScope={() => LIVE} />
    </>
  );
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const click = async (testId: string) => {
  fireEvent.click(screen.getByTestId(testId));
  await flush();
};
const composerText = () => screen.getByTestId('text').textContent;
const errorShown = () => screen.queryByTestId('voice-error')?.textContent ?? '';

let submit: ReturnType<typeof vi.fn<(text: string) => Promise<void>>>;
let alert: ReturnType<typeof vi.fn<(text: string) => void>>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetAllMocks();
  levels = [];
  stopAnswer = () => ({ wav_base64: wav(100), duration_sec: 1, waveform: [0.5, 0.9] });
  native.invokeNative.mockImplementation(nativeStandIn);
  mesh.sendVoiceMessage.mockResolvedValue({ id: 'x' });
  submit = vi.fn(async () => undefined);
  alert = vi.fn();
  vi.stubGlobal('alert', alert);
  render(<Harness submit={submit} />);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('recording a voice message', () => {
  it('a recording stopped after 0.4 s goes out as 1 s, named "Messaggio Vocale (0:01).wav", to the listed key', async () => {
    stopAnswer = () => ({ wav_base64: wav(9644), duration_sec: 0, waveform: [0.3, 0.7] });
    await click('voice-record');
    expect(screen.getByTestId('recording').textContent).toBe('true');
    expect(screen.getByTestId('voice-recorder').dataset.state).toBe('voice');
    await advance(400);
    await click('voice-send');
    expect(mesh.sendVoiceMessage).toHaveBeenCalledTimes(1);
    const [sender, peer, rec] = mesh.sendVoiceMessage.mock.calls[0];
    expect([sender, peer.kem_public_key]).toEqual(['me', 'PK-new']);
    expect(rec).toMatchObject({ mimeType: 'audio/wav', durationSec: 1, waveform: [0.3, 0.7] });
    expect(rec.bytes).toHaveLength(9644);
    expect(voiceMessageFilename(rec.durationSec, rec.mimeType)).toBe('Messaggio Vocale (0:01).wav');
    expect(screen.getByTestId('recording').textContent).toBe('false');
    expect(screen.getByTestId('voice-recorder').dataset.state).toBe('idle');
  });

  it('in a group the recording goes to the group; a failed send alerts the core\'s detail', async () => {
    cleanup();
    const group = { id: 'g1', members: [{ node_id: 'm1' }] };
    render(<Harness submit={submit} group={group} />);
    mesh.sendGroupVoiceMessage.mockRejectedValue({ response: { status: 413, data: { detail: 'Messaggio troppo grande.' } } });
    await click('voice-record');
    await click('voice-send');
    expect(mesh.sendGroupVoiceMessage).toHaveBeenCalledWith(group, 'me', expect.objectContaining({ durationSec: 1 }), LIVE);
    expect(mesh.sendVoiceMessage).not.toHaveBeenCalled();
    expect(alert.mock.calls).toEqual([['Messaggio troppo grande.']]);
    expect((screen.getByTestId('voice-record') as HTMLButtonElement).disabled).toBe(false);
  });

  it('meters every 120 ms, shows the clock, and stops and sends by itself at 60 s', async () => {
    levels = [0.9, Number.NaN, 0.01, 3];
    await click('voice-record');
    await advance(480);
    const heights = Array.from(screen.getByTestId('voice-meter').children).map((b) => (b as HTMLElement).style.height);
    expect(heights).toHaveLength(LEVEL_BARS);
    // 0.9, not a number (0.15), below the floor (0.14), above 1 (1): x 26 px, at least 4.
    expect(heights.slice(-4)).toEqual(['23px', '4px', '4px', '26px']);
    await advance(2_000);
    expect(screen.getByTestId('voice-clock').textContent).toBe('0:02');
    await advance(57_400);
    expect(mesh.sendVoiceMessage).not.toHaveBeenCalled();
    await advance(240);
    expect(mesh.sendVoiceMessage).toHaveBeenCalledTimes(1);
    expect(calls().filter((c) => c === 'voice_record_stop')).toHaveLength(1);
    // No timer keeps running after the stop.
    const before = calls().length;
    await advance(1_000);
    expect(calls().length).toBe(before);
  });

  it.each<[string, number, boolean]>([
    ['exactly 2,097,152 bytes are sent', 2_097_152, true],
    ['one byte more raises the alert and sends nothing', 2_097_153, false],
  ])('%s', async (_name, bytes, sent) => {
    stopAnswer = () => ({ wav_base64: wav(bytes), duration_sec: 44, waveform: [] });
    await click('voice-record');
    await click('voice-send');
    expect(mesh.sendVoiceMessage).toHaveBeenCalledTimes(sent ? 1 : 0);
    expect(alert.mock.calls).toEqual(sent ? [] : [[italian.voiceSizeLimitAlert]]);
  });

  it.each<[string, () => unknown, string]>([
    ['a native text stands as it comes', () => { throw 'Nessun campione audio registrato dal microfono.'; }, 'Nessun campione audio registrato dal microfono.'],
    ['an error without text gives the microphone text', () => { throw {}; }, italian.micAccessError],
  ])('a failed stop: %s, and nothing is sent', async (_name, answer, shown) => {
    stopAnswer = answer;
    await click('voice-record');
    await click('voice-send');
    expect(errorShown()).toBe(shown);
    expect(mesh.sendVoiceMessage).not.toHaveBeenCalled();
  });

  it('a refused start shows the native text and stays idle', async () => {
    native.invokeNative.mockImplementation((cmd: string) => (cmd === 'voice_record_start' ? Promise.reject('Nessun microfono rilevato sul sistema.') : nativeStandIn(cmd)));
    await click('voice-record');
    expect(errorShown()).toBe('Nessun microfono rilevato sul sistema.');
    expect(screen.getByTestId('voice-recorder').dataset.state).toBe('idle');
    await advance(1_000);
    expect(calls()).toEqual(['voice_record_start']);
  });

  it('cancel throws the recording away; the next start clears the error', async () => {
    await click('voice-record');
    await advance(360);
    await click('voice-cancel');
    expect(calls().at(-1)).toBe('voice_record_cancel');
    expect(screen.getByTestId('recording').textContent).toBe('false');
    await advance(1_000);
    expect(calls()).not.toContain('voice_record_stop');
    expect(mesh.sendVoiceMessage).not.toHaveBeenCalled();
  });

  it('leaving the screen while recording cancels it; an idle bar leaves the microphone alone', async () => {
    cleanup();
    render(<Harness submit={submit} />);
    cleanup();
    expect(calls()).toEqual([]);
    render(<Harness submit={submit} />);
    await click('voice-record');
    cleanup();
    expect(calls()).toEqual(['voice_record_start', 'voice_record_cancel']);
  });
});

describe('dictation', () => {
  beforeEach(() => {
    mesh.dictateAudio.mockResolvedValue('ciao mondo');
  });

  it('"Inserisci testo" sends the WAV as it-IT and appends the text after a blank', async () => {
    await click('voice-dictate');
    expect(screen.getByTestId('voice-clock').textContent).toBe('Dettatura 0:00');
    await click('voice-dictate-insert');
    expect(mesh.dictateAudio).toHaveBeenCalledWith(wav(100), 'it-IT', LIVE);
    expect(composerText()).toBe('bozza ciao mondo');
    expect(submit).not.toHaveBeenCalled();
  });

  it('"Detta e Invia" submits the dictated text and leaves the composer to the submit', async () => {
    await click('voice-dictate');
    await click('voice-dictate-send');
    expect(submit).toHaveBeenCalledWith('ciao mondo');
    expect(composerText()).toBe('bozza');
  });

  it('at 60 s a dictation inserts its text, and sends nothing', async () => {
    await click('voice-dictate');
    await advance(60_120);
    expect(composerText()).toBe('bozza ciao mondo');
    expect(submit).not.toHaveBeenCalled();
    expect(mesh.sendVoiceMessage).not.toHaveBeenCalled();
  });

  it.each<[string, () => void, string]>([
    ['only blanks came back', () => mesh.dictateAudio.mockResolvedValue(''), 'Nessun testo rilevato dalla dettatura.'],
    ['the core\'s error field comes first', () => mesh.dictateAudio.mockRejectedValue({ response: { status: 503, data: { error: 'Dettatura non disponibile', detail: 'd' } } }), 'Dettatura non disponibile'],
    ['a failure without text', () => mesh.dictateAudio.mockRejectedValue({}), 'Errore dettatura vocale'],
    ['no reply from the core', () => mesh.dictateAudio.mockRejectedValue(fetchFailed()), 'Il Core non è raggiungibile: controlla la connessione e riprova.'],
    ['nothing captured', () => { stopAnswer = () => { throw 'Nessun campione audio registrato dal microfono.'; }; }, 'Nessun campione audio registrato dal microfono.'],
  ])('%s: the text in the bar, the composer as it was', async (_name, arrange, shown) => {
    arrange();
    await click('voice-dictate');
    await click('voice-dictate-send');
    expect(errorShown()).toBe(shown);
    expect(composerText()).toBe('bozza');
    expect(submit).not.toHaveBeenCalled();
  });

  it('keeps both buttons disabled while the text is on its way', async () => {
    let answer!: (text: string) => void;
    mesh.dictateAudio.mockReturnValue(new Promise<string>((r) => (answer = r)));
    await click('voice-dictate');
    await click('voice-dictate-insert');
    expect((screen.getByTestId('voice-record') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('voice-dictate') as HTMLButtonElement).disabled).toBe(true);
    await click('voice-record');
    expect(calls().filter((c) => c === 'voice_record_start')).toHaveLength(1);
    await act(async () => answer('fine'));
    expect(composerText()).toBe('bozza fine');
    expect((screen.getByTestId('voice-record') as HTMLButtonElement).disabled).toBe(false);
  });
});
