import { describe, expect, it } from 'vitest';
import { base64ToBytes } from '../bytes/base64';
import { readEnvelopeBody } from './envelopeBody';
import { decodePlainSlice as scriptDecoder } from '../bytes/base64';
import { detachableBuffers } from '../bytes/testing/detachable';
import { EnvelopeStream, isStreamedEnvelope, readHead, receiveEnvelope, type SliceDecoder } from './envelopeStream';

const enc = (text: string) => new TextEncoder().encode(text);
const dec = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

/**
 * A stand-in for the web view's decoder (Uint8Array.prototype.setFromBase64, which Node lacks):
 * blanks are skipped, a slice that is not the last stops before its unfinished group, the last
 * takes a final group of two or three characters with or without its "=" fill.
 */
const viewLikeDecoder: SliceDecoder = (text, out, last) => {
  const blank = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
  const data: number[] = [];
  const at: number[] = [];
  for (let i = 0; i < text.length; i += 1) {
    if (blank(text[i])) continue;
    data.push(text[i]);
    at.push(i);
  }
  // A slice with fill is taken whole, as if it were the last one.
  if (data.includes(61)) last = true;
  let end = data.length;
  if (last) while (end > 0 && data[end - 1] === 61) end -= 1;
  const whole = last ? end : end - (end % 4);
  const chars = String.fromCharCode(...data.slice(0, whole));
  if (/[^A-Za-z0-9+/]/.test(chars) || (last && whole % 4 === 1)) throw new SyntaxError('not base64');
  const bytes = Buffer.from(chars, 'base64');
  out.set(bytes);
  return { read: last ? text.length : whole === 0 ? 0 : at[whole - 1] + 1, written: bytes.length };
};

const DECODERS: Array<[string, SliceDecoder]> = [
  ['the script decoder', scriptDecoder],
  ["the web view's decoder", viewLikeDecoder],
];

function envelopeText(ciphertext: string, extra: Record<string, unknown> = {}, space?: number): string {
  return JSON.stringify(
    {
      version: 1,
      key_encapsulation: { kem_ciphertext: 'QUJD', wrap_nonce: 'bm9uY2U=' },
      recipients: [{ kem_ciphertext: 'REVG' }],
      content_encryption: { algorithm: 'AES-256-GCM', nonce: 'TjEy', ciphertext },
      metadata: { filename: 'più "ciphertext":"x".bin', content_type: 'application/octet-stream' },
      ...extra,
    },
    null,
    space,
  );
}

/** Streams `bytes` cut at `cuts` and checks the reading against the ordinary one. */
function readCut(bytes: Uint8Array, cuts: number[], decoder: SliceDecoder) {
  const stream = new EnvelopeStream(bytes.length, decoder);
  let from = 0;
  for (const cut of [...cuts, bytes.length]) {
    stream.push(bytes.slice(from, cut));
    from = cut;
  }
  const read = stream.finish();
  const ordinary = readEnvelopeBody(bytes);
  if (isStreamedEnvelope(read)) {
    const text = dec(ordinary.content_encryption!.ciphertext as Uint8Array);
    expect(Buffer.from(read.sealed.whole()).equals(Buffer.from(base64ToBytes(text)))).toBe(true);
    expect(read.envelope).toEqual({ ...ordinary, content_encryption: { ...ordinary.content_encryption, ciphertext: '' } });
  } else {
    expect(read).toEqual(ordinary);
  }
  return read;
}

const content = (n: number) => Buffer.from(Uint8Array.from({ length: n }, (_, i) => (i * 151 + 7) & 255)).toString('base64');

describe('an envelope read while it arrives', () => {
  // Contents ending in no, one and two "=" of fill, and one of several groups.
  const plain = [content(30), content(31), content(32), content(3000)];

  it.each(DECODERS)('decodes the content with %s, wherever the pieces are cut', (_name, decoder) => {
    for (const text of plain) {
      const bytes = enc(envelopeText(text));
      const start = dec(bytes).indexOf(text);
      const points = new Set([1, start - 3, start - 1, start, start + 1, start + 2, start + 3, start + 5, start + text.length - 2, start + text.length, start + text.length + 1, bytes.length - 1]);
      for (const cut of points) expect(isStreamedEnvelope(readCut(bytes, [cut], decoder))).toBe(true);
      // Pieces of every small size, so that each place of a group of four meets a cut.
      for (const size of [1, 2, 3, 5, 7]) {
        const cuts = Array.from({ length: Math.floor((bytes.length - 1) / size) }, (_, i) => (i + 1) * size);
        expect(isStreamedEnvelope(readCut(bytes, cuts, decoder))).toBe(true);
      }
    }
  });

  it.each(DECODERS)('reads an unusual body with %s as the ordinary parse does', (_name, decoder) => {
    const cases = [
      envelopeText(content(300), {}, 2), // blanks around the colon
      envelopeText(`${content(30).slice(0, 20)}\\n${content(30).slice(20)}`), // an escape inside
      envelopeText(`${content(300).slice(0, 100)}*${content(300).slice(100)}`), // not base64
      envelopeText('QUJDRA=A'), // a fill inside
      envelopeText('QUJDR'), // one character too many
      JSON.stringify({ recipients: [{ ciphertext: 'AAAA' }], content_encryption: { nonce: 'n', ciphertext: content(30) } }), // another "ciphertext" first
      JSON.stringify({ other: { ciphertext: 'QUJD' }, content_encryption: { nonce: 'n', ciphertext: content(30) } }),
      JSON.stringify(envelopeText(content(30))), // a JSON text of the envelope
      JSON.stringify({ metadata: { filename: 'a' } }), // no content at all
    ];
    for (const text of cases) {
      const bytes = enc(text);
      for (const cut of [1, Math.floor(bytes.length / 3), Math.floor(bytes.length / 2), bytes.length - 2]) readCut(bytes, [cut], decoder);
    }
  });

  it("keeps blanks inside the content with the web view's decoder", () => {
    const text = content(3000).replace(/(.{76})/g, '$1\n');
    const bytes = enc(envelopeText(text).replace(/\\n/g, '\n'));
    for (const cut of [200, 300, 301, 302, 1000]) {
      const read = readCut(bytes, [cut], viewLikeDecoder);
      expect(isStreamedEnvelope(read)).toBe(true);
    }
  });

  it.each(DECODERS)('fails a body that is not JSON, or cut short, with the parser\'s error (%s)', (_name, decoder) => {
    for (const text of ['{"content_encryption":{"ciphertext":"QUJD"}', 'not json', envelopeText(content(300)).slice(0, 200)]) {
      const stream = new EnvelopeStream(text.length, decoder);
      stream.push(enc(text));
      expect(() => stream.finish()).toThrow(SyntaxError);
    }
  });

  it('takes a reply without its length, and a stream as a whole', async () => {
    const bytes = enc(envelopeText(content(100_000)));
    const stream = new EnvelopeStream(Number.NaN, scriptDecoder);
    for (let at = 0; at < bytes.length; at += 4099) stream.push(bytes.slice(at, at + 4099));
    const read = stream.finish();
    expect(isStreamedEnvelope(read) && Buffer.from(read.sealed.whole()).equals(Buffer.from(base64ToBytes(content(100_000))))).toBe(true);

    const body = new ReadableStream<Uint8Array>({ start: (c) => (c.enqueue(bytes.slice(0, 1000)), c.enqueue(bytes.slice(1000)), c.close()) });
    const received = (await receiveEnvelope(body, bytes.length))();
    expect(isStreamedEnvelope(received)).toBe(true);
    // Anything but a stream is read the ordinary way.
    expect((await receiveEnvelope(dec(bytes), 0))()).toEqual(readEnvelopeBody(dec(bytes)));
  });
});

describe('the pieces of a download', () => {
  it('are freed as soon as they are read, and the envelope is still whole, usual or not', async () => {
    const undo = detachableBuffers();
    try {
      for (const text of [envelopeText(content(100_000)), envelopeText(`${content(300).slice(0, 100)}*${content(300).slice(100)}`)]) {
        const bytes = enc(text);
        const pieces = Array.from({ length: Math.ceil(bytes.length / 997) }, (_, i) => bytes.slice(i * 997, (i + 1) * 997));
        const body = new ReadableStream<Uint8Array>({ start: (c) => (pieces.forEach((p) => c.enqueue(p)), c.close()) });
        const read = (await receiveEnvelope(body, bytes.length))();
        expect(pieces.every((p) => p.buffer.byteLength === 0)).toBe(true);
        const ordinary = readEnvelopeBody(bytes);
        if (isStreamedEnvelope(read)) {
          expect(Buffer.from(read.sealed.whole()).equals(Buffer.from(base64ToBytes(dec(ordinary.content_encryption!.ciphertext as Uint8Array))))).toBe(true);
        } else {
          expect(read).toEqual(ordinary);
        }
      }
    } finally {
      undo();
    }
  });
});

describe('the key blocks before the content', () => {
  const blocks = { key_encapsulation: { kem_ciphertext: 'QUJD', wrap_nonce: 'bm9uY2U=' }, recipients: [{ kem_ciphertext: 'REVG' }] };

  it('are handed over once, with the JSON before the content, wherever the pieces are cut', () => {
    const bytes = enc(envelopeText(content(300)));
    for (const cut of [1, 40, 150, 160, bytes.length - 5]) {
      const heads: string[] = [];
      const stream = new EnvelopeStream(bytes.length, scriptDecoder);
      stream.onHead = (head) => heads.push(dec(head));
      stream.push(bytes.slice(0, cut));
      stream.push(bytes.slice(cut));
      expect(heads).toHaveLength(1);
      expect(readHead(enc(heads[0]))).toEqual({ keys: blocks, nonce: 'TjEy' });
    }
  });

  /** The JSON of `text` up to the opening quote of its content, as the stream cuts it. */
  const headOf = (text: string) => text.slice(0, text.indexOf('"', text.indexOf(':', text.indexOf('"ciphertext"')) + 1) + 1);

  it.each([
    ["the core's envelope", headOf(envelopeText(content(30))), blocks],
    ['blanks between the fields', headOf(envelopeText(content(30), {}, 2)), blocks],
    [
      'brackets, quotes and escapes inside texts',
      headOf(JSON.stringify({ recipients: [{ kem_ciphertext: '}]"{[\\' }], content_encryption: { ciphertext: 'QUJD' } })),
      { key_encapsulation: undefined, recipients: [{ kem_ciphertext: '}]"{[\\' }] },
    ],
    ['no key block', headOf(JSON.stringify({ content_encryption: { ciphertext: 'QUJD' } })), null],
    ['brackets that do not match', '{"key_encapsulation":{"a":[1}],"content_encryption":{"ciphertext":"', null],
    ['a head that does not end inside a text', '{"key_encapsulation":{},"content_encryption":{"ciphertext":', null],
    ['a head that is not JSON once closed', '{"key_encapsulation":{} "content_encryption":{"ciphertext":"', null],
  ])('%s', (_name, head, expected) => {
    expect(readHead(enc(head)).keys).toEqual(expected);
  });
});

describe('the script decoder', () => {
  it.each([0, 1, 2, 3, 4, 5, 47, 48, 49])('gives the codec\'s bytes for %i bytes, with and without fill', (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + 3) & 255);
    const text = Buffer.from(bytes).toString('base64');
    for (const t of [text, text.replace(/=+$/, '')]) {
      const out = new Uint8Array(n + 3);
      const { read, written } = scriptDecoder(enc(t), out, true);
      expect([read, Buffer.from(out.subarray(0, written)).equals(Buffer.from(bytes))]).toEqual([t.length, true]);
    }
    // Not the last slice: whole groups only.
    const { read, written } = scriptDecoder(enc(text.replace(/=+$/, '')), new Uint8Array(n + 3), false);
    expect([read % 4, written]).toEqual([0, (read / 4) * 3]);
  });
});
