import { describe, expect, it } from 'vitest';
import { gcm } from '@noble/ciphers/aes.js';
import { bytesToBase64 } from './codec';
import { EarlyOpening } from './earlyOpening';

const bytes = (n: number, seed: number) => Uint8Array.from({ length: n }, (_, i) => ((i + seed * 7919) * 2654435761) >>> 24);
const key = bytes(32, 1);
const nonce = bytes(12, 2);
const plain = bytes(40_000, 3);
const sealed = gcm(key, nonce).encrypt(plain);

describe('a content opened in the worker while it arrives', () => {
  // How the opening goes: the key it starts with, the key and nonce the page opens with.
  it.each<[string, Uint8Array | null, Uint8Array, string, boolean]>([
    ['the page opens with the same key and nonce', key, key, bytesToBase64(nonce), true],
    ['the page opens with another key', key, bytes(32, 4), bytesToBase64(nonce), false],
    ['the page opens with another nonce', key, key, bytesToBase64(bytes(12, 5)), false],
    ['the key never came', null, key, bytesToBase64(nonce), false],
  ])('%s', async (_name, started, opensWith, openNonce, used) => {
    const early = new EarlyOpening(bytesToBase64(nonce), sealed.length);
    const given = started?.slice() ?? null;
    early.advance(sealed.subarray(0, 10_000));
    if (given) await early.start(given);
    early.advance(sealed.subarray(0, 30_000));
    const opened = await early.finish(opensWith.slice(), openNonce, sealed);
    expect(opened ? Buffer.from(opened).equals(Buffer.from(plain)) : null).toBe(used ? true : null);
    // The key it was given is zero-filled whatever the end.
    expect(given?.every((b) => b === 0) ?? true).toBe(true);
  });

  it('wiped before the end gives nothing, and takes no key after', async () => {
    const early = new EarlyOpening(bytesToBase64(nonce), sealed.length);
    await early.start(key.slice());
    early.advance(sealed.subarray(0, 20_000));
    early.wipe();
    const late = key.slice();
    await early.start(late);
    expect([await early.finish(key.slice(), bytesToBase64(nonce), sealed), late.every((b) => b === 0)]).toEqual([null, true]);
  });
});
