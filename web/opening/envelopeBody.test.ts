import { describe, expect, it } from 'vitest';
import { readEnvelopeBody, readStreamedBody } from './envelopeBody';

const enc = (text: string) => new TextEncoder().encode(text);
const envelope = {
  key_encapsulation: { kem_ciphertext: 'QUJD', wrap_nonce: 'bm9uY2U=', recipient_key_origin: 'core-encrypted' },
  recipients: [{ kem_ciphertext: 'REVG' }],
  content_encryption: { algorithm: 'AES-256-GCM', nonce: 'TjEy', ciphertext: 'aGVsbG8gd29ybGQ=' },
  metadata: { filename: '"ciphertext":"x".txt', content_type: 'text/plain' },
};

describe('readEnvelopeBody', () => {
  it('cuts the content out as bytes and parses the rest', () => {
    const read = readEnvelopeBody(enc(JSON.stringify(envelope)).buffer);
    const content = read.content_encryption!;
    expect(content.ciphertext).toBeInstanceOf(Uint8Array);
    expect(new TextDecoder().decode(content.ciphertext as Uint8Array)).toBe('aGVsbG8gd29ybGQ=');
    expect({ ...read, content_encryption: { ...content, ciphertext: 'aGVsbG8gd29ybGQ=' } }).toEqual(envelope);
  });

  it.each([
    ['a text body', JSON.stringify(envelope)],
    ['a JSON text of the envelope', JSON.stringify(JSON.stringify(envelope))],
    ['an object body', envelope],
    ['bytes with an escaped content', enc(JSON.stringify(envelope).replace('aGVsbG8g', 'aGVs\\nbG8g'))],
    ['bytes with spaces around the colon', enc(JSON.stringify(envelope, null, 2))],
    ['bytes of a JSON text of the envelope', enc(JSON.stringify(JSON.stringify(envelope)))],
  ])('reads %s like the ordinary parse', (_label, body) => {
    const read = readEnvelopeBody(body);
    const content = read.content_encryption!;
    const text = typeof content.ciphertext === 'string' ? content.ciphertext : new TextDecoder().decode(content.ciphertext as Uint8Array);
    expect(text.replace('\n', '')).toBe('aGVsbG8gd29ybGQ=');
    expect(read.metadata).toEqual(envelope.metadata);
  });

  it('a "ciphertext" key outside the content is left to the ordinary parse', () => {
    const odd = { recipients: [{ ciphertext: 'AAAA' }], content_encryption: { nonce: 'n', ciphertext: 'QkJC' } };
    const read = readEnvelopeBody(enc(JSON.stringify(odd)));
    expect(read).toEqual(odd);
  });

  it('fails a body that is not JSON with the parser\'s error', () => {
    expect(() => readEnvelopeBody(enc('{"content_encryption":{"ciphertext":"QQ=="}'))).toThrow(SyntaxError);
    expect(() => readEnvelopeBody(enc('not json'))).toThrow(SyntaxError);
  });
});

/** A reply body arriving in pieces of the given sizes (bytes 0, 1, 2, … wrapping at 256). */
function streamOf(sizes: number[]): { stream: ReadableStream<Uint8Array>; whole: Uint8Array } {
  const whole = Uint8Array.from({ length: sizes.reduce((a, b) => a + b, 0) }, (_, i) => i & 255);
  let at = 0;
  const pieces = sizes.map((n) => whole.slice(at, (at += n)));
  return { stream: new ReadableStream({ pull: (c) => (pieces.length ? c.enqueue(pieces.shift()!) : c.close()) }), whole };
}

describe('streamed download bodies', () => {
  it.each([
    ['the announced length', (n: number) => n],
    ['no length', () => Number.NaN],
    ['a length too small', (n: number) => Math.floor(n / 3)],
    ['a length too large', (n: number) => n + 1000],
  ])('are collected whole with %s', async (_name, announced) => {
    const { stream, whole } = streamOf([1, 700_000, 3, 1_500_000, 10]);
    const body = (await readStreamedBody(stream, announced(whole.length))) as Uint8Array;
    expect(body.length).toBe(whole.length);
    expect(Buffer.from(body).equals(Buffer.from(whole))).toBe(true);
  });

  it('pass through a body that is not a stream, and an envelope reads the same either way', async () => {
    const text = JSON.stringify(envelope);
    expect(await readStreamedBody(text, 0)).toBe(text);
    const bytes = enc(text);
    const streamed = await readStreamedBody(new ReadableStream({ start: (c) => (c.enqueue(bytes), c.close()) }), bytes.length);
    const read = readEnvelopeBody(streamed);
    expect(new TextDecoder().decode(read.content_encryption!.ciphertext as Uint8Array)).toBe('aGVsbG8gd29ybGQ=');
    expect(read.metadata).toEqual(envelope.metadata);
  });
});

describe('an envelope streamed in two pieces', () => {
  const text = JSON.stringify(envelope);
  const bytes = enc(text);
  const keyAt = text.indexOf('"ciphertext"');
  const contentAt = text.indexOf('"aGVs') + 1;
  const contentEnd = text.indexOf('"', contentAt);
  // Cuts inside and around the key, its colon and quotes, the content and the closing quote.
  const cuts = [0, 1, keyAt - 1, keyAt, keyAt + 1, keyAt + 11, keyAt + 12, contentAt - 1, contentAt, contentAt + 1, contentEnd - 1, contentEnd, contentEnd + 1, bytes.length - 1, bytes.length];

  it.each(cuts.map((cut) => [cut]))('reads the same when cut at byte %i', async (cut) => {
    const pieces = [bytes.slice(0, cut), bytes.slice(cut)];
    const stream = new ReadableStream<Uint8Array>({ pull: (c) => (pieces.length ? c.enqueue(pieces.shift()!) : c.close()) });
    const read = readEnvelopeBody(await readStreamedBody(stream, bytes.length));
    const content = read.content_encryption!;
    expect(new TextDecoder().decode(content.ciphertext as Uint8Array)).toBe('aGVsbG8gd29ybGQ=');
    expect({ ...read, content_encryption: { ...content, ciphertext: 'aGVsbG8gd29ybGQ=' } }).toEqual(envelope);
  });
});
