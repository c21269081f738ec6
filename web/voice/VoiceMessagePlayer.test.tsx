// @vitest-environment jsdom
// The voice message bubble: what it shows before and after decryption, seeking on the waveform,
// the speeds, and the audio opened from memory once. The media element's playback is stood in for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { MeshMessage } from '../api/mesh';
import { it as italian } from '../i18n/it';

const crypto = vi.hoisted(() => ({ openVelparcelAttachment: vi.fn(), releaseFile: vi.fn() }));
vi.mock('../crypto/pqcCrypto', () => ({ pqcCrypto: crypto }));

import { VoiceMessagePlayer } from './VoiceMessagePlayer';
import { defaultWaveform } from './voiceMessage';

/** The media element's duration as the web view would report it once the metadata is read. */
let mediaDuration = Number.NaN;
const played: HTMLMediaElement[] = [];

beforeEach(() => {
  vi.resetAllMocks();
  mediaDuration = Number.NaN;
  played.length = 0;
  crypto.openVelparcelAttachment.mockResolvedValue({ objectUrl: async () => 'blob:voice-1' });
  vi.spyOn(HTMLMediaElement.prototype, 'duration', 'get').mockImplementation(() => mediaDuration);
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    played.push(this);
    this.dispatchEvent(new Event('play'));
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    this.dispatchEvent(new Event('pause'));
  });
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const msg = (metadata: Record<string, unknown> = {}): MeshMessage => ({
  id: 'v1', sender_node_id: 'n2', created_at: '2026-01-01T10:00:00Z', message_type: 'velparcel',
  metadata: { filename: 'Messaggio Vocale (0:10).wav', mime_type: 'audio/wav', is_voice: true, duration_sec: 10, ...metadata },
});
const content = (over: Record<string, unknown> = {}) =>
  JSON.stringify({ isVoice: true, filename: 'Messaggio Vocale (0:10).wav', mimeType: 'audio/wav', size: 4, durationSec: 10, base64: 'UklGRg==', ...over });

const flush = () => act(async () => undefined);
const bars = () => screen.getAllByTestId('voice-bar');
const heights = () => bars().map((b) => Number.parseInt(b.style.height, 10));
const time = () => screen.getByTestId('voice-time').textContent;
const playedCount = () => bars().filter((b) => b.dataset.played === 'true').length;

describe('VoiceMessagePlayer', () => {
  it.each<[string, string | undefined]>([
    ['not yet decrypted', undefined],
    ['a failure text', '[Messaggio cifrato per un altro nodo]'],
    ['content without audio', '{"isVoice":true}'],
    ['content that does not parse', '{"isVoice":'],
  ])('%s: the decrypting row, and nothing to play', (_name, raw) => {
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={raw} mine={false} texts={italian} />);
    expect(screen.getByTestId('voice-player').textContent).toBe(italian.decryptingVoice);
    expect(screen.queryByTestId('voice-play')).toBeNull();
  });

  it('without any waveform shows the default bars; with its own 36 bars shows those', () => {
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={content()} mine={false} texts={italian} />);
    expect(heights()).toEqual(defaultWaveform.map((v) => Math.max(4, Math.round(v * 26))));
    cleanup();
    const own = Array.from({ length: 36 }, (_, i) => (i % 2 ? 1 : 0.5));
    render(<VoiceMessagePlayer msg={msg({ waveform: [0.2] })} decryptedRaw={content({ waveform: own })} mine={false} texts={italian} />);
    expect(heights()).toEqual(own.map((v) => (v === 1 ? 26 : 13)));
    expect(time()).toBe('0:10');
    cleanup();
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={content({ waveform: Array(20_000).fill(0.5) })} mine={false} texts={italian} />);
    expect(bars()).toHaveLength(36);
  });

  it('clicking bar 18 of 36 on a 10 s message jumps to 5 s and plays, opening the audio once', async () => {
    const onBubble = vi.fn();
    render(
      <div onClick={onBubble}>
        <VoiceMessagePlayer msg={msg()} decryptedRaw={content()} mine texts={italian} />
      </div>,
    );
    fireEvent.click(bars()[18]);
    await flush();
    expect(crypto.openVelparcelAttachment).toHaveBeenCalledWith('UklGRg==', 'Messaggio Vocale (0:10).wav', 'audio/wav');
    expect(played).toHaveLength(1);
    expect(played[0].currentTime).toBe(5);
    expect(played[0].src).toBe('blob:voice-1');
    expect(time()).toBe('0:05 / 0:10');
    expect(playedCount()).toBe(18);
    expect(screen.getByTestId('voice-player').dataset.state).toBe('playing');
    expect(screen.getByTestId('voice-play').title).toBe(italian.pauseTooltip);
    // Pause, then play again: the same element, no second decoding.
    fireEvent.click(screen.getByTestId('voice-play'));
    await flush();
    expect(screen.getByTestId('voice-play').title).toBe(italian.playVoiceTooltip);
    fireEvent.click(screen.getByTestId('voice-play'));
    await flush();
    expect(played).toEqual([played[0], played[0]]);
    expect(crypto.openVelparcelAttachment).toHaveBeenCalledTimes(1);
    expect(onBubble).not.toHaveBeenCalled();
  });

  it('the element\'s own duration replaces the stated one once known; the end resets the clock', async () => {
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={content()} mine={false} texts={italian} />);
    fireEvent.click(screen.getByTestId('voice-play'));
    await flush();
    const el = played[0];
    mediaDuration = 20;
    act(() => void el.dispatchEvent(new Event('loadedmetadata')));
    fireEvent.click(bars()[9]);
    await flush();
    expect(el.currentTime).toBe(5);
    expect(time()).toBe('0:05 / 0:20');
    act(() => void el.dispatchEvent(new Event('ended')));
    expect(time()).toBe('0:20');
    expect(playedCount()).toBe(0);
  });

  it('seeking does nothing without any duration', async () => {
    render(<VoiceMessagePlayer msg={msg({ duration_sec: undefined })} decryptedRaw={content({ durationSec: 0 })} mine={false} texts={italian} />);
    fireEvent.click(bars()[18]);
    await flush();
    expect(played).toHaveLength(0);
    expect(time()).toBe('0:00');
  });

  it('the speed button shows 1x, 1.5x, 2x, 1x in turn and sets the element\'s rate', async () => {
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={content()} mine={false} texts={italian} />);
    const speed = () => screen.getByTestId('voice-speed');
    const seen = [speed().textContent];
    fireEvent.click(speed());
    seen.push(speed().textContent);
    fireEvent.click(screen.getByTestId('voice-play'));
    await flush();
    expect(played[0].playbackRate).toBe(1.5);
    fireEvent.click(speed());
    seen.push(speed().textContent);
    expect(played[0].playbackRate).toBe(2);
    fireEvent.click(speed());
    seen.push(speed().textContent);
    expect(seen).toEqual(['1x', '1.5x', '2x', '1x']);
    expect(played[0].playbackRate).toBe(1);
  });

  it('going away pauses the element and lets go of its source, wiping the opened audio', async () => {
    const file = { objectUrl: async () => 'blob:voice-1' };
    crypto.openVelparcelAttachment.mockResolvedValue(file);
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={content()} mine={false} texts={italian} />);
    fireEvent.click(screen.getByTestId('voice-play'));
    await flush();
    const el = played[0];
    expect(crypto.releaseFile).not.toHaveBeenCalled();
    cleanup();
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled();
    expect(el.getAttribute('src')).toBeNull();
    expect(crypto.releaseFile).toHaveBeenCalledWith(file);
  });

  it('audio that opens after the bubble went is wiped at once', async () => {
    let opened!: (file: { objectUrl: () => Promise<string> }) => void;
    crypto.openVelparcelAttachment.mockReturnValue(new Promise((resolve) => (opened = resolve)));
    render(<VoiceMessagePlayer msg={msg()} decryptedRaw={content()} mine={false} texts={italian} />);
    fireEvent.click(screen.getByTestId('voice-play'));
    cleanup();
    const late = { objectUrl: async () => 'blob:late' };
    await act(async () => opened(late));
    expect(crypto.releaseFile).toHaveBeenCalledWith(late);
    expect(played).toHaveLength(0);
  });
});
