import { describe, expect, it } from 'vitest';
import { gcm } from '@noble/ciphers/aes.js';
import { GcmInParts } from './gcmInParts';
import { useNobleAesOnly } from './aesGcm';

const bytes = (n: number, seed = 1) => Uint8Array.from({ length: n }, (_, i) => ((i + seed * 7919) * 2654435761) >>> 24);
const key = bytes(32, 7);
const nonce = bytes(12, 9);

/** Opens `sealed` handed over in pieces cut at `cuts` (each advance sees everything so far). */
async function openInParts(sealed: Uint8Array, cuts: number[], expected = sealed.length) {
  const opening = (await GcmInParts.start(key, nonce, expected))!;
  for (const cut of cuts) opening.advance(sealed.subarray(0, cut));
  return opening.finish(sealed);
}

describe('AES-GCM opened while the sealed bytes arrive', () => {
  it.each([0, 1, 15, 16, 17, 100, 4096 + 5, 70_000])('gives the plain bytes of %i bytes wherever the pieces are cut', async (n) => {
    const plain = bytes(n);
    const sealed = gcm(key, nonce).encrypt(plain);
    const every = (step: number) => Array.from({ length: Math.floor(sealed.length / step) }, (_, i) => (i + 1) * step);
    const cutsList = [[], [1], [16, 17, 33], [Math.floor(sealed.length / 2)], [sealed.length - 17, sealed.length - 16, sealed.length - 1], every(1000), every(4099)];
    for (const cuts of cutsList) {
      expect(Buffer.from((await openInParts(sealed, cuts.filter((c) => c > 0 && c <= sealed.length)))!).equals(Buffer.from(plain))).toBe(true);
      // A guessed size too small or too large changes nothing.
      expect((await openInParts(sealed, cuts, 10))?.length).toBe(n);
      expect((await openInParts(sealed, cuts, n * 3 + 64))?.length).toBe(n);
    }
  });

  it('refuses a changed byte anywhere, a cut tag, another nonce or key', async () => {
    const plain = bytes(5000);
    const sealed = gcm(key, nonce).encrypt(plain);
    for (const at of [0, 15, 16, 2500, 4999, 5000, 5015]) {
      const changed = sealed.slice();
      changed[at] ^= 0x40;
      expect(await openInParts(changed, [2048])).toBeNull();
    }
    expect(await openInParts(sealed.subarray(0, sealed.length - 1), [])).toBeNull();
    expect(await openInParts(new Uint8Array(15), [])).toBeNull();
    const other = gcm(key, bytes(12, 3)).encrypt(plain);
    expect(await openInParts(other, [100])).toBeNull();
    const otherKey = gcm(bytes(32, 5), nonce).encrypt(plain);
    expect(await openInParts(otherKey, [100])).toBeNull();
  });

  it('wiped before its end gives nothing and leaves nothing deciphered', async () => {
    const sealed = gcm(key, nonce).encrypt(bytes(3000));
    const opening = (await GcmInParts.start(key, nonce, sealed.length))!;
    opening.advance(sealed.subarray(0, 2000));
    await new Promise((r) => setTimeout(r, 10));
    opening.wipe();
    expect(await opening.finish(sealed)).toBeNull();
    expect((opening as unknown as { opened: Uint8Array }).opened.every((b) => b === 0)).toBe(true);
  });

  it('is not started without the web view\'s AES, nor for another key or nonce size', async () => {
    useNobleAesOnly(true);
    try {
      expect(await GcmInParts.start(key, nonce, 100)).toBeNull();
    } finally {
      useNobleAesOnly(false);
    }
    expect([await GcmInParts.start(key.subarray(0, 16), nonce, 100), await GcmInParts.start(key, nonce.subarray(0, 8), 100)]).toEqual([null, null]);
  });
});
