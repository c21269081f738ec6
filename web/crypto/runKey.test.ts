import { describe, expect, it } from 'vitest';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { RunKey } from './runKey';

const oneShot = (cipherText: Uint8Array, secretKey: Uint8Array) => {
  try {
    return ml_kem768.decapsulate(cipherText, secretKey);
  } catch (e) {
    return (e as Error).message;
  }
};
const run = (key: RunKey, cipherText: Uint8Array) => {
  try {
    return key.decapsulate(cipherText);
  } catch (e) {
    return (e as Error).message;
  }
};

describe('a key held for a run of decapsulations', () => {
  const { publicKey, secretKey } = ml_kem768.keygen();
  const sealed = Array.from({ length: 3 }, () => ml_kem768.encapsulate(publicKey));
  const damaged = sealed[0].cipherText.map((b, i) => (i === 5 ? b ^ 1 : b));
  const otherKey = ml_kem768.keygen().publicKey;
  const forOther = ml_kem768.encapsulate(otherKey).cipherText;
  const badHash = secretKey.map((b, i) => (i === 2336 ? b ^ 1 : b));
  const badPublic = secretKey.map((b, i) => (i === 1200 ? b ^ 1 : b));

  it.each([
    ['three ciphertexts in a row', secretKey, sealed.map((s) => s.cipherText)],
    ['a damaged ciphertext (implicit rejection)', secretKey, [damaged, sealed[1].cipherText]],
    ['a ciphertext made for another key', secretKey, [forOther]],
    ['a ciphertext of the wrong length', secretKey, [sealed[0].cipherText.subarray(1)]],
    ['a key whose stored hash is wrong', badHash, [sealed[0].cipherText]],
    ['a key whose public part was changed', badPublic, [sealed[0].cipherText]],
    ['a key of the wrong length', secretKey.subarray(1), [sealed[0].cipherText]],
  ])('%s: the same secret or error as the one-shot decapsulation', (_name, key, cipherTexts) => {
    const held = new RunKey(key.slice());
    for (const c of cipherTexts) expect(run(held, c)).toEqual(oneShot(c, key));
  });

  it('wiping zero-fills the secret key and later decapsulations fail', () => {
    const held = new RunKey(secretKey.slice());
    expect(held.decapsulate(sealed[0].cipherText)).toEqual(sealed[0].sharedSecret);
    held.wipe();
    expect(held.secretKey.every((b) => b === 0)).toBe(true);
    expect(() => held.decapsulate(sealed[1].cipherText)).toThrow();
  });
});
