import { afterEach, describe, expect, it } from 'vitest';
import { gcm } from '@noble/ciphers/aes.js';
import { aesGcmOpen, aesGcmSeal, useNobleAesOnly } from './aesGcm';
import { randomBytes } from '../bytes/testing/randomBytes';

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
