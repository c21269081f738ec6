// Which messages are voice messages, the clock, the waveform and the played share of it.
import { describe, expect, it } from 'vitest';
import type { MeshMessage } from '../api/mesh';
import { barHeight, defaultWaveform, formatClock, isVoiceMessage, knownDuration, nextSpeed, playedBars, waveformOf } from './voiceMessage';

const msg = (over: Partial<MeshMessage>): MeshMessage => ({ id: 'm1', sender_node_id: 'n2', created_at: '2026-01-01T10:00:00Z', message_type: 'chat', ...over });

describe('isVoiceMessage', () => {
  it.each<[string, Partial<MeshMessage>, string | undefined, boolean]>([
    ['type "voice"', { message_type: 'voice' }, undefined, true],
    ['metadata is_voice', { message_type: 'velparcel', metadata: { is_voice: true } }, undefined, true],
    ['a velparcel of audio/ogg', { message_type: 'velparcel', metadata: { mime_type: 'audio/ogg' } }, undefined, true],
    ['a velparcel of a PDF', { message_type: 'velparcel', metadata: { mime_type: 'application/pdf' } }, undefined, false],
    ['is_voice given as a text does not count', { message_type: 'velparcel', metadata: { is_voice: 'true' as unknown as boolean } }, undefined, false],
    ['a text message', {}, 'ciao', false],
    ['content with isVoice', {}, '{"isVoice":true,"base64":""}', true],
    ['content with an audio type', {}, '{"mimeType":"audio/wav"}', true],
    ['content with another type', {}, '{"mimeType":"text/plain","isVoice":false}', false],
    ['content whose type is no text', {}, '{"mimeType":["audio/wav"]}', false],
    ['JSON that is not an object', {}, '["isVoice"]', false],
    ['a parse failure', {}, '{"isVoice": true', false],
    ['JSON after leading blanks is read as text', {}, ' {"isVoice":true}', false],
    ['a failure text', {}, '[Messaggio cifrato per un altro nodo]', false],
  ])('%s', (_name, over, decrypted, expected) => {
    expect(isVoiceMessage(msg(over), decrypted)).toBe(expected);
  });
});

describe('formatClock', () => {
  it.each<[unknown, string]>([
    [0, '0:00'], [59.9, '0:59'], [60, '1:00'], [75.4, '1:15'], [600, '10:00'],
    [-1, '0:00'], [Number.NaN, '0:00'], [Number.POSITIVE_INFINITY, '0:00'], ['12', '0:00'],
  ])('%s s gives %s', (seconds, shown) => {
    expect(formatClock(seconds)).toBe(shown);
  });
});

describe('waveform, duration and progress', () => {
  const own = Array.from({ length: 36 }, (_, i) => (i + 1) / 36);
  it.each<[string, Record<string, unknown> | null, unknown, readonly number[]]>([
    ['no waveform anywhere: the default bars', null, {}, defaultWaveform],
    ['empty lists count as none', { waveform: [] }, { waveform: [] }, defaultWaveform],
    ['the content\'s 36 bars', { waveform: own }, { waveform: [0.5] }, own],
    ['the metadata\'s when the content has none, stretched to the bars drawn', { base64: 'AA==' }, { waveform: [0.3, 0.6] }, [...Array(18).fill(0.3), ...Array(18).fill(0.6)]],
    ['entries that are not numbers read as 0', null, { waveform: [0.5, 'x', null] }, [...Array(12).fill(0.5), ...Array(24).fill(0)]],
    ['a long waveform: each bar the highest of its share', { waveform: own.flatMap((v) => [v / 2, v, 0]) }, {}, own],
    ['20,000 values still make 36 bars', { waveform: [...Array(19_999).fill(0.4), 1] }, {}, [...Array(35).fill(0.4), 1]],
  ])('%s', (_name, content, metadata, bars) => {
    expect(waveformOf(content, metadata)).toEqual(bars);
  });

  it('has the 36 default bars in order', () => {
    expect(defaultWaveform).toHaveLength(36);
    expect([defaultWaveform[0], defaultWaveform[9], defaultWaveform[16], defaultWaveform[35]]).toEqual([0.2, 0.95, 0.9, 0.2]);
  });

  it.each<[number, number]>([[0, 4], [0.1, 4], [0.5, 13], [1, 26], [40, 26], [-3, 4]])('a bar of %s is %s px', (v, px) => {
    expect(barHeight(v)).toBe(px);
  });

  it.each<[string, Record<string, unknown> | null, unknown, number]>([
    ['the metadata\'s duration', null, { duration_sec: 7 }, 7],
    ['the content\'s when above 0', { durationSec: 9 }, { duration_sec: 7 }, 9],
    ['a content duration of 0 keeps the metadata\'s', { durationSec: 0 }, { duration_sec: 7 }, 7],
    ['none at all', null, null, 0],
  ])('%s', (_name, content, metadata, seconds) => {
    expect(knownDuration(content, metadata)).toBe(seconds);
  });

  it.each<[number, number, number, number]>([
    [0, 10, 36, 0], [5, 10, 36, 18], [2.5, 10, 36, 9], [12, 10, 36, 36], [3, 0, 36, 0],
  ])('%s s of %s s colours %s bars of %s', (current, duration, n, played) => {
    expect(playedBars(current, duration, n)).toBe(played);
  });

  it('cycles the speed 1, 1.5, 2, 1', () => {
    expect([nextSpeed(1), nextSpeed(1.5), nextSpeed(2)]).toEqual([1.5, 2, 1]);
  });
});
