import { afterEach, describe, expect, it } from 'vitest';
import { gcm } from '@noble/ciphers/aes.js';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { openSealedContent } from './sealedContent';

type Options = { lastChunkHandling: 'loose' | 'stop-before-partial' };
const proto = Uint8Array.prototype as unknown as { setFromBase64?: (text: string, o: Options) => { read: number; written: number } };

/**
 * A stand-in for the web view's decoder (Node has none): whole groups, or with "loose" the rest
 * too; anything outside the alphabet (and a final "=" fill) fails after writing the groups before it.
 */
function viewDecoder(this: Uint8Array, text: string, { lastChunkHandling }: Options) {
  const body = lastChunkHandling === 'loose' ? text.replace(/=+$/, '') : text;
  const bad = body.search(/[^A-Za-z0-9+/]/);
  const usable = bad >= 0 ? bad - (bad % 4) : lastChunkHandling === 'loose' ? body.length : body.length - (body.length % 4);
  const bytes = Buffer.from(body.slice(0, usable), 'base64');
  this.set(bytes);
  if (bad >= 0) throw new SyntaxError('not base64');
  return { read: lastChunkHandling === 'loose' ? text.length : usable, written: bytes.length };
}

const key = new Uint8Array(32).fill(7);
const nonce = new Uint8Array(12).fill(9);
const seal = (text: string) => gcm(key, nonce).encrypt(new TextEncoder().encode(text));
const file = Uint8Array.from({ length: 3 * 1024 * 1024 + 5 }, (_, i) => (i * 131 + 17) & 255);

describe('opening a sealed content', () => {
  afterEach(() => {
    delete proto.setFromBase64;
  });

  it.each([
    ['with the web view\'s decoder, over the opened text', true],
    ['without it', false],
  ])('gives the file %s', async (_name, native) => {
    if (native) proto.setFromBase64 = viewDecoder;
    const bytes = await openSealedContent(key.slice(), bytesToBase64(nonce), seal(bytesToBase64(file)));
    expect(Buffer.from(bytes).equals(Buffer.from(file))).toBe(true);
    // Nothing of the opened text is left beside the file's bytes.
    expect(new Uint8Array(bytes.buffer, bytes.byteOffset + bytes.length).every((b) => b === 0)).toBe(true);
  });

  it('a text the web view refuses is opened again and decoded by the script, as the codec does', async () => {
    proto.setFromBase64 = viewDecoder;
    const text = bytesToBase64(file);
    const odd = `${text.slice(0, 3_000_001)}*\n${text.slice(3_000_001)}`;
    const bytes = await openSealedContent(key.slice(), bytesToBase64(nonce), seal(odd));
    expect(Buffer.from(bytes).equals(Buffer.from(base64ToBytes(odd)))).toBe(true);
  });
});
