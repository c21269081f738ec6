import { gcm } from '@noble/ciphers/aes.js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { randomBytes } from '../bytes/testing/randomBytes';
import { useNobleAesOnly } from '../cipher/aesGcm';
import { openInSlices } from './gcmSlices';

const SLICE = 64;

/** Opens `sealed` in slices of SLICE bytes: the opened bytes in order, or the error. */
async function opened(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array) {
  const parts: Uint8Array[] = [];
  try {
    const done = await openInSlices(key, nonce, sealed, (part) => parts.push(part.slice()), SLICE);
    return { done, bytes: Buffer.concat(parts) };
  } catch (err) {
    return { error: (err as Error).message };
  }
}

/** The cipher library's own opening, as the whole road does it. */
function whole(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array) {
  try {
    return { done: true, bytes: Buffer.from(gcm(key, nonce).decrypt(sealed)) };
  } catch (err) {
    return { error: (err as Error).message };
  }
}

describe('AES-GCM opened in slices', () => {
  afterEach(() => {
    useNobleAesOnly(false);
    vi.restoreAllMocks();
  });

  // Empty, inside one block, block edges, slice edges, several slices and a part of one.
  const LENGTHS = [0, 1, 15, 16, 17, SLICE - 1, SLICE, SLICE + 1, 3 * SLICE + 5, 10 * SLICE];

  it.each([16, 24, 32])('gives the cipher library\'s bytes, or its error, for a %i-byte key', async (keyBytes) => {
    for (const length of LENGTHS) {
      const key = randomBytes(keyBytes);
      const nonce = randomBytes(12);
      const sealed = gcm(key, nonce).encrypt(randomBytes(length));
      expect([length, await opened(key, nonce, sealed)]).toEqual([length, whole(key, nonce, sealed)]);
      // A changed byte anywhere (text or tag), a tag cut off, another nonce: the library's error.
      const damaged = [sealed.length - 1, 0, Math.floor(sealed.length / 2)].map((at) => sealed.map((b, i) => (i === at ? b ^ 0x10 : b)));
      for (const bad of [...damaged, sealed.subarray(1)]) {
        // Shorter than a tag: left to the whole road, whose library says what is wrong.
        const expected = bad.length < 16 ? { done: false, bytes: Buffer.alloc(0) } : whole(key, nonce, bad);
        expect([length, await opened(key, nonce, bad)]).toEqual([length, expected]);
      }
      expect(await opened(key, randomBytes(12), sealed)).toEqual(whole(key, nonce, sealed.map((b, i) => (i === sealed.length - 1 ? b ^ 1 : b))));
    }
  });

  it('never hands the web view\'s cipher more than one slice of the content', async () => {
    const key = randomBytes(32);
    const nonce = randomBytes(12);
    const sealed = gcm(key, nonce).encrypt(randomBytes(20 * SLICE + 3));
    const subtle = globalThis.crypto.subtle;
    const sizes: number[] = [];
    const seen = (data: BufferSource) => sizes.push(data.byteLength);
    const decrypt = subtle.decrypt.bind(subtle);
    const encrypt = subtle.encrypt.bind(subtle);
    vi.spyOn(subtle, 'decrypt').mockImplementation((alg, k, data) => (seen(data), decrypt(alg, k, data)));
    vi.spyOn(subtle, 'encrypt').mockImplementation((alg, k, data) => {
      seen((alg as AesGcmParams).additionalData ?? data);
      return encrypt(alg, k, data);
    });
    expect((await opened(key, nonce, sealed)).done).toBe(true);
    expect(sizes.length).toBeGreaterThan(20);
    expect(Math.max(...sizes)).toBe(SLICE);
  });

  it('leaves the content to the whole road where the web view has no cipher', async () => {
    useNobleAesOnly(true);
    const key = randomBytes(32);
    const take = vi.fn();
    expect(await openInSlices(key, randomBytes(12), gcm(key, new Uint8Array(12)).encrypt(randomBytes(9)), take, SLICE)).toBe(false);
    expect(take).not.toHaveBeenCalled();
  });

  it('wipes the slice already on its way when taking the one before fails', async () => {
    const subtle = globalThis.crypto.subtle;
    const decrypt = subtle.decrypt.bind(subtle);
    const outputs: ArrayBuffer[] = [];
    vi.spyOn(subtle, 'decrypt').mockImplementation(async (...args: Parameters<SubtleCrypto['decrypt']>) => {
      const out = await decrypt(...args);
      outputs.push(out);
      return out;
    });
    const key = randomBytes(32);
    const nonce = randomBytes(12);
    const sealed = gcm(key, nonce).encrypt(randomBytes(3 * SLICE));
    const fails = () => {
      throw new Error('taken badly');
    };
    await expect(openInSlices(key, nonce, sealed, fails, SLICE)).rejects.toThrow('taken badly');
    // The second slice was asked for before the first was taken; it is zero-filled once it comes.
    const wiped = () => outputs.length === 2 && outputs.every((out) => new Uint8Array(out).every((b) => b === 0));
    while (!wiped()) await new Promise((resolve) => setTimeout(resolve, 1));
    expect(outputs).toHaveLength(2);
  });
});
