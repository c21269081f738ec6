import { describe, expect, it } from 'vitest';
import { Base64Decoder, decodeBase64Bytes } from './bulkBase64';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './codec';

const ascii = (text: string) => new TextEncoder().encode(text);

/** Decodes `text` pushed in pieces of `size` characters into a buffer of its own. */
function inPieces(text: string, size: number): Uint8Array {
  const bytes = ascii(text);
  const out = new Uint8Array(Math.ceil(bytes.length / 4) * 3);
  const decoder = new Base64Decoder(out);
  for (let at = 0; at < bytes.length; at += size) decoder.push(bytes.subarray(at, at + size));
  return out.subarray(0, decoder.finish());
}

// What the codec reads (and so must this decoder): blanks, noise, fill missing or inside, prefixes.
const TEXTS: Array<[string, string]> = [
  ['clean', 'aGVsbG8gd29ybGQ='],
  ['two of fill', 'aGVsbG8gd29ybA=='],
  ['missing fill', 'aGVsbG8gd29ybGQ'],
  ['a last group of two', 'aGVsbG8gd29ybA'],
  ['line breaks and blanks', 'aGVs\r\nbG8g d29y\nbGQ='],
  ['a data URL', 'data:text/plain;base64,aGVsbG8='],
  ['a text that starts like a data URL', 'datXaGVsbG8='],
  ['only the start of "data:"', 'dat'],
  ['non-ASCII noise', 'aGVsé€bG8='],
  ['"=" inside', 'aGVs=bG8='],
  ['"=" twice at the end after a lone character', 'aGVsb=='],
  ['three "=" at the end', 'aGVsbG8==='],
  ['only fill', '===='],
  ['empty', ''],
  ['one stray character', 'a'],
];

describe('base64 decoded piece by piece', () => {
  it.each(TEXTS)('%s: the codec\'s bytes wherever the pieces are cut', (_name, text) => {
    const expected = base64ToBytes(text);
    for (let size = 1; size <= text.length + 1; size += 1) expect([size, inPieces(text, size)]).toEqual([size, expected]);
  });

  it('decodes over the text\'s own bytes, zero-filling the rest: no second buffer of the content\'s size', async () => {
    const file = randomBytes(1_200_007);
    const wrapped = bytesToBase64(file).replace(/(.{76})/g, '$1\r\n');
    for (const text of [bytesToBase64(file), wrapped]) {
      const src = ascii(text);
      const bytes = await decodeBase64Bytes(src);
      expect(bytes.buffer).toBe(src.buffer);
      expect(bytes.byteOffset).toBe(0);
      expect(Buffer.from(bytes).equals(Buffer.from(file))).toBe(true);
      expect(src.subarray(bytes.length).every((b) => b === 0)).toBe(true);
    }
  });
});
