import { describe, expect, it } from 'vitest';
import { readEnvelopeBody } from './envelopeBody';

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
    const text = typeof content.ciphertext === 'string' ? content.ciphertext : new TextDecoder().decode(content.ciphertext);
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
