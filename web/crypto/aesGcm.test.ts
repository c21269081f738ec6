import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { gcm } from '@noble/ciphers/aes.js';
import { aesGcmOpen, aesGcmSeal, useNobleAesOnly } from './aesGcm';
import { decodeBase64Bytes, decodeBase64Text } from './bulkBase64';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './codec';

const hex = (s: string) => Uint8Array.from(s.match(/../g)!.map((b) => parseInt(b, 16)));
const toHex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
// Large arrays are compared as buffers: element-wise equality is far too slow for megabytes.
const same = (a: Uint8Array, b: Uint8Array) => Buffer.from(a.buffer, a.byteOffset, a.length).equals(Buffer.from(b.buffer, b.byteOffset, b.length));

afterEach(() => useNobleAesOnly(false));

describe('bulk AES-256-GCM', () => {
  // NIST GCM test case 14 (AES-256, zero key, zero IV, one zero block).
  const key = new Uint8Array(32);
  const nonce = new Uint8Array(12);
  const plain = new Uint8Array(16);
  const sealedHex = 'cea7403d4d606b6e074ec5d3baf39d18' + 'd0d1c8a799996bf0265b98b5d48ab919';

  it.each([
    ['the web crypto road', false],
    ['the noble road', true],
  ])('%s meets the known answer and opens what it sealed', async (_label, noble) => {
    useNobleAesOnly(noble);
    expect(toHex(await aesGcmSeal(key, nonce, plain))).toBe(sealedHex);
    expect(await aesGcmOpen(key, nonce, hex(sealedHex))).toEqual(plain);
  });

  it('gives the same bytes on both roads, each opening the other\'s', { timeout: 60_000 }, async () => {
    const k = randomBytes(32);
    const iv = randomBytes(12);
    const data = randomBytes(300_001);
    useNobleAesOnly(false);
    const viaSubtle = await aesGcmSeal(k, iv, data);
    useNobleAesOnly(true);
    const viaNoble = await aesGcmSeal(k, iv, data);
    expect(same(viaSubtle, viaNoble)).toBe(true);
    expect(same(await aesGcmOpen(k, iv, viaSubtle), data)).toBe(true);
    useNobleAesOnly(false);
    expect(same(await aesGcmOpen(k, iv, viaNoble), data)).toBe(true);
  });

  it('fails a damaged tag with the cipher library\'s own error on either road', async () => {
    const k = randomBytes(32);
    const iv = randomBytes(12);
    const sealed = gcm(k, iv).encrypt(randomBytes(64));
    sealed[sealed.length - 1] ^= 1;
    let nobleText = '';
    try {
      gcm(k, iv).decrypt(sealed);
    } catch (e) {
      nobleText = (e as Error).message;
    }
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      await expect(aesGcmOpen(k, iv, sealed)).rejects.toThrow(nobleText);
    }
  });

  it('takes 16- and 24-byte keys too', async () => {
    for (const size of [16, 24]) {
      const k = randomBytes(size);
      const iv = randomBytes(12);
      const data = randomBytes(33);
      expect(same(await aesGcmSeal(k, iv, data), gcm(k, iv).encrypt(data))).toBe(true);
    }
  });
});

/** Texts the decoders must read exactly as the codec does. */
const ODD_TEXTS: Array<[string, string]> = [
  ['clean', 'aGVsbG8gd29ybGQ='],
  ['missing fill', 'aGVsbG8gd29ybGQ'],
  ['line breaks and blanks', 'aGVs\r\nbG8g d29y\nbGQ='],
  ['a data URL', 'data:text/plain;base64,aGVsbG8='],
  ['non-ASCII noise', 'aGVsé€bG8='],
  ['"=" inside', 'aGVs=bG8='],
  ['empty', ''],
  ['one stray character', 'a'],
];

describe('sliced base64 decoding', () => {
  // Several slices of 512 KiB, kept small so that a busy machine stays well inside the time limit.
  const big = randomBytes(1536 * 1024 + 7);
  const bigText = bytesToBase64(big);
  it.each(ODD_TEXTS)('%s decodes like the codec', async (_label, text) => {
    expect(await decodeBase64Text(text)).toEqual(base64ToBytes(text));
    expect(await decodeBase64Bytes(new TextEncoder().encode(text))).toEqual(base64ToBytes(text));
  });

  it('decodes a large text across slices', async () => {
    expect(same(await decodeBase64Text(bigText), big)).toBe(true);
    const noisy = `data:application/octet-stream;base64,${bigText.slice(0, 1_000_000)}\n${bigText.slice(1_000_000)}`;
    expect(same(await decodeBase64Bytes(new TextEncoder().encode(noisy)), big)).toBe(true);
  }, 60_000);
});

describe('base64 through the web view\'s own decoder', () => {
  // A stand-in for Uint8Array.prototype.setFromBase64 as WebKit has it (Node 20 has none): blanks
  // skipped, "=" only as the final fill, anything else refused; "loose" decodes a last group of
  // two or three characters, "stop-before-partial" leaves it unread; it stops where the target
  // has no room.
  const ALPHA = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  function setFromBase64(this: Uint8Array, text: string, options: { lastChunkHandling: string }) {
    let read = 0;
    let written = 0;
    let group: number[] = [];
    let groupStart = 0;
    const flush = (codes: number[]) => {
      const bytes = codes.length - 1;
      if (written + bytes > this.length) return false;
      const v = codes.reduce((acc, c, i) => acc | (c << (18 - 6 * i)), 0);
      for (let i = 0; i < bytes; i += 1) this[written++] = (v >>> (16 - 8 * i)) & 255;
      return true;
    };
    for (let i = 0; i < text.length; i += 1) {
      const ch = text[i];
      if (' \t\n\f\r'.includes(ch)) continue;
      if (ch === '=') {
        if (group.length < 2) throw new SyntaxError('bad fill');
        const rest = text.slice(i).replace(/[ \t\n\f\r]/g, '');
        const fill = 4 - group.length;
        if (rest.length < fill && options.lastChunkHandling === 'stop-before-partial') return { read: groupStart, written };
        if (rest !== '='.repeat(fill)) throw new SyntaxError('data after fill');
        if (!flush(group)) return { read: groupStart, written };
        return { read: text.length, written };
      }
      const code = ALPHA.indexOf(ch);
      if (code < 0) throw new SyntaxError('not base64');
      if (group.length === 0) groupStart = i;
      group.push(code);
      if (group.length === 4) {
        if (!flush(group)) return { read: groupStart, written };
        group = [];
        read = i + 1;
      }
    }
    if (group.length === 0) return { read: text.length, written };
    if (options.lastChunkHandling === 'stop-before-partial') return { read: groupStart, written };
    if (group.length === 1) throw new SyntaxError('lone character');
    if (!flush(group)) return { read, written };
    return { read: text.length, written };
  }

  const proto = Uint8Array.prototype as unknown as Record<string, unknown>;
  let calls = 0;
  beforeEach(() => {
    calls = 0;
    proto.setFromBase64 = function (this: Uint8Array, text: string, options: { lastChunkHandling: string }) {
      calls += 1;
      return setFromBase64.call(this, text, options);
    };
  });
  afterEach(() => {
    delete proto.setFromBase64;
  });

  // Across several 2 MiB slices, with a line break that leaves slices ending inside a group.
  const big = randomBytes(3 * 1024 * 1024 + 5);
  const bigText = bytesToBase64(big);
  it.each([
    ...ODD_TEXTS,
    ['a large text with a break', `${bigText.slice(0, 1_000_001)}\n${bigText.slice(1_000_001)}`],
  ])('%s decodes like the codec', async (_label, text) => {
    const expected = base64ToBytes(text);
    expect(same(await decodeBase64Text(text), expected)).toBe(true);
    expect(same(await decodeBase64Bytes(new TextEncoder().encode(text)), expected)).toBe(true);
  }, 60_000);

  it('does the work for a large clean text, in slices', async () => {
    expect(same(await decodeBase64Text(bigText), big)).toBe(true);
    expect(calls).toBeGreaterThan(1);
  }, 60_000);
});
