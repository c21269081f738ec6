import { afterEach, describe, expect, it } from 'vitest';
import { gcm } from '@noble/ciphers/aes.js';
import { useNobleAesOnly } from '../cipher/aesGcm';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { SealedChunks } from './sealedChunks';
import { openEnvelopeContent, openSealedContent } from './sealedContent';

const key = new Uint8Array(32).fill(7);
const nonce = new Uint8Array(12).fill(9);
const seal = (text: string) => gcm(key, nonce).encrypt(new TextEncoder().encode(text));
// Several slices of the opening (GCM_SLICE each) and a part of one.
const file = Uint8Array.from({ length: 3 * 1024 * 1024 + 5 }, (_, i) => (i * 131 + 17) & 255);
const same = (a: Uint8Array, b: Uint8Array) => Buffer.from(a).equals(Buffer.from(b));

describe('opening a sealed content', () => {
  afterEach(() => useNobleAesOnly(false));

  it.each([
    ['in slices, with the web view\'s cipher', false],
    ['whole, with the cipher library alone', true],
  ])('gives the file %s', async (_name, nobleOnly) => {
    useNobleAesOnly(nobleOnly);
    const sealed = seal(bytesToBase64(file));
    const bytes = await openSealedContent(key.slice(), bytesToBase64(nonce), sealed);
    expect(same(bytes, file)).toBe(true);
    // Nothing of the opened text is left beside the file's bytes.
    expect(new Uint8Array(bytes.buffer, bytes.byteOffset + bytes.length).every((b) => b === 0)).toBe(true);
    // In slices, the file is decoded over the sealed bytes: no buffer of the file's size beside them.
    if (!nobleOnly) expect(bytes.buffer).toBe(sealed.buffer);
  });

  it('reads a file\'s base64 with line breaks and stray characters as the codec does', async () => {
    const text = bytesToBase64(file).replace(/(.{76})/g, '$1\r\n');
    const odd = `${text.slice(0, 3_000_001)}*${text.slice(3_000_001)}`;
    const bytes = await openSealedContent(key.slice(), bytesToBase64(nonce), seal(odd));
    expect(same(bytes, base64ToBytes(odd))).toBe(true);
  });

  it.each([
    ['in slices, with the web view\'s cipher', false],
    ['whole, with the cipher library alone', true],
  ])('reads a file\'s base64 behind a byte-order mark and a data: header as the codec does, %s', async (_name, nobleOnly) => {
    useNobleAesOnly(nobleOnly);
    const text = '\uFEFFdata:text/plain;base64,QUJD';
    expect(Array.from(await openSealedContent(key.slice(), bytesToBase64(nonce), seal(text)))).toEqual([0x41, 0x42, 0x43]);
    // As a worker keeps it, in slices.
    const chunks = new SealedChunks(0);
    chunks.write(seal(text));
    expect(Array.from((await chunks.open(key.slice(), bytesToBase64(nonce))).bytes)).toEqual([0x41, 0x42, 0x43]);
  });

  it('a content whose tag does not match fails with the library\'s error and leaves nothing decoded', async () => {
    const sealed = seal(bytesToBase64(file));
    sealed[sealed.length - 1] ^= 1;
    let expected = '';
    try {
      gcm(key, nonce).decrypt(sealed);
    } catch (err) {
      expected = (err as Error).message;
    }
    await expect(openSealedContent(key.slice(), bytesToBase64(nonce), sealed)).rejects.toThrow(expected);
    expect(sealed.every((b) => b === 0)).toBe(true);
  });

  it('an envelope\'s base64 bytes are decoded over themselves and opened there', async () => {
    const ascii = new TextEncoder().encode(bytesToBase64(seal(bytesToBase64(file))));
    const bytes = await openEnvelopeContent(key.slice(), bytesToBase64(nonce), ascii);
    expect(same(bytes, file)).toBe(true);
    expect(bytes.buffer).toBe(ascii.buffer);
  });
});
