import type { PqcKeys } from '../bridge/nativeBridge';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import { aeadSeal, callFingerprint, isUsableCallKey, deriveKey, deriveKeyAsync, sha256Hex } from './pqcCrypto';
import { useNobleAesOnly } from '../cipher/aesGcm';
import { FILE_WIPED } from '../opening';
import type { DecryptedFile } from './pqcCrypto';
import { alice, bob, node, peer, PNG, startNodes, utf8 } from './testing/pqcNodes';

beforeAll(startNodes);
afterEach(() => vi.restoreAllMocks());

describe('known answers', () => {
  it.each([
    ['Velmora-Mesh-ML-KEM-768', '8e41cb212089316b5de0ccc853e7b96199b41e8c54cd77f5d655b3e395bf151f'],
    ['Velmora-Call-ML-KEM-768', 'bcfae702b2a26389a163c0da09cedf1ff7e4172925e2449b05e1579989635fa9'],
    ['Velmora-Envelope-ML-KEM-768', 'b7f9196e7ff0cb36dc52ef0365728872671e61f29ee536adb4d09e3d8012e891'],
  ])('KDF with %s, the same on the web crypto and the noble road', async (label, expected) => {
    const secret = Uint8Array.from({ length: 32 }, (_, i) => i);
    expect(bytesToHex(deriveKey(secret, label))).toBe(expected);
    try {
      for (const noble of [false, true]) {
        useNobleAesOnly(noble);
        expect(bytesToHex(await deriveKeyAsync(secret, label))).toBe(expected);
      }
    } finally {
      useNobleAesOnly(false);
    }
  });

  // Secrets as the decapsulation gives them and as views into larger buffers: the web crypto road
  // must read exactly the view's bytes, and leave them as they were.
  const inBuffer = (offset: number) => {
    const buffer = randomBytes(offset + 40);
    return buffer.subarray(offset, offset + 32);
  };
  it.each([
    ['zeros', () => new Uint8Array(32)],
    ['all ones', () => new Uint8Array(32).fill(0xff)],
    ['random', () => randomBytes(32)],
    ['a view at offset 3 of a larger buffer', () => inBuffer(3)],
    ['a view at offset 8 of a larger buffer', () => inBuffer(8)],
    ['a shorter secret', () => randomBytes(16)],
    ['an empty secret', () => new Uint8Array(0)],
  ])('KDF of %s: the web crypto road gives the noble bytes', async (_name, make) => {
    const secret = make();
    const before = Uint8Array.from(secret);
    const platform = vi.spyOn(globalThis.crypto.subtle, 'deriveBits');
    for (const label of ['Velmora-Mesh-ML-KEM-768', 'Velmora-Call-ML-KEM-768', '']) {
      const viaSubtle = await deriveKeyAsync(secret, label);
      expect(viaSubtle).toHaveLength(32);
      expect(bytesToHex(viaSubtle)).toBe(bytesToHex(deriveKey(secret, label)));
    }
    expect(secret).toEqual(before);
    // Taken, not fallen back from.
    expect(platform.mock.settledResults.map((r) => r.type)).toEqual(['fulfilled', 'fulfilled', 'fulfilled']);
  });

  it('AES-256-GCM, call fingerprint and key pairs from fixed seeds', () => {
    const key = Uint8Array.from({ length: 32 }, (_, i) => i);
    expect(bytesToHex(aeadSeal(key, new Uint8Array(12), utf8('hello')))).toBe('66d9d9b2da0e0c4679f3a82524f5e0499271e16f30');
    expect(callFingerprint(key)).toBe('630D · CD29 · 66C4 · 3366');
    expect(sha256Hex(ml_kem768.keygen(new Uint8Array(64)).publicKey)).toBe(
      'f95c185fe5b2335d2fc938dd889c6425944acd74376b6952bf1130f720f6ba99',
    );
    expect(sha256Hex(ml_dsa65.keygen(new Uint8Array(32)).publicKey)).toBe(
      '085ba380ff386dd52e42349c6eb88489d6058ea541a4e3fb0dce9a3fd1f7a911',
    );
  });
});

describe('key pairs', () => {
  it('creates both pairs once, with the stored lengths, and reuses them', async () => {
    const n = node('n');
    const [first, second] = await Promise.all([n.keys(), n.keys()]);
    expect(n.store.saves).toBe(1);
    expect(second).toEqual(first);
    expect(first).toMatchObject({ kemAlgorithm: 'ML-KEM-768', sigAlgorithm: 'ML-DSA-65' });
    expect(
      [first.kemPublicKey, first.kemSecretKey, first.sigPublicKey, first.sigSecretKey].map((k) => base64ToBytes(k).length),
    ).toEqual([1184, 2400, 1952, 4032]);
    expect(await n.service.generateDeviceIdentity()).toEqual({
      publicKemKey: first.kemPublicKey,
      publicSigningKey: first.sigPublicKey,
    });
    expect(n.store.saves).toBe(1);
  });

  it.each(['kemPublicKey', 'kemSecretKey', 'sigPublicKey', 'sigSecretKey'] as const)(
    'a record with an empty %s gets two new pairs',
    async (field) => {
      const old = await alice.keys();
      const n = node('n', { ...old, [field]: '' });
      const fresh = await n.keys();
      expect(fresh.kemPublicKey).not.toBe(old.kemPublicKey);
      expect(fresh.sigPublicKey).not.toBe(old.sigPublicKey);
    },
  );

  it('a complete record is returned unchanged, whatever it holds', async () => {
    const odd = { kemPublicKey: 'x', kemSecretKey: 'y', sigPublicKey: 'z', sigSecretKey: 'w' } as PqcKeys;
    const n = node('n', odd);
    expect(await n.keys()).toEqual(odd);
    expect(n.store.saves).toBe(0);
  });
});

describe('signatures', () => {
  it('are deterministic pure ML-DSA-65 with an empty context', async () => {
    const keys = await alice.keys();
    const a = await alice.service.signNodeChallenge('challenge-1');
    expect(await alice.service.signNodeChallenge('challenge-1')).toBe(a);
    const sig = base64ToBytes(a);
    expect(sig.length).toBe(3309);
    expect(ml_dsa65.verify(sig, utf8('challenge-1'), base64ToBytes(keys.sigPublicKey))).toBe(true);
    expect(await alice.service.signVoiceCallAnswer('call-9', alice.id)).toBe(
      await alice.service.signNodeChallenge('VL-CALL-ANSWER:call-9:node-a'),
    );
  });
});

describe('keys, nonces and wipes', () => {
  /** Every array that was zero-filled while `run` ran (a failure of `run` is ignored). */
  async function wipesDuring(run: () => Promise<unknown>): Promise<Uint8Array[]> {
    const fill = vi.spyOn(Uint8Array.prototype, 'fill');
    await run().catch(() => undefined);
    const filled = fill.mock.contexts.map((arr) => arr as Uint8Array);
    fill.mockRestore();
    return filled.filter((arr) => arr.every((b) => b === 0));
  }

  /** A call record whose key S, wrapped for bob the way a peer would, is `callKey`. */
  async function callWith(callKey: Uint8Array) {
    const c = peer.wrap((await bob.keys()).kemPublicKey, callKey, 'Velmora-Call-ML-KEM-768');
    return { caller_node_id: 'node-x', kem_ciphertext: c.ct, wrap_nonce: c.nonce, wrapped_key: c.wrapped, recipients: [] };
  }

  it.each<[string, Uint8Array]>([
    ['empty', new Uint8Array(0)],
    ['16 bytes', randomBytes(16)],
    ['24 bytes', randomBytes(24)],
    ['33 bytes', randomBytes(33)],
    ['all zero', new Uint8Array(32)],
  ])('a call key that is %s is refused when derived, fingerprinted and used for frames', async (_name, callKey) => {
    const registered = bob.service.activeCallKeys.length;
    await expect(bob.service.deriveVoiceCallSessionKey(await callWith(callKey), bob.id)).rejects.toThrow();
    expect(bob.service.activeCallKeys).toHaveLength(registered);
    expect(isUsableCallKey(callKey)).toBe(false);
    expect(() => callFingerprint(callKey)).toThrow();
    const pcm = randomBytes(64);
    expect(() => bob.service.encryptVoiceCallFrame(callKey, bytesToBase64(pcm))).toThrow();
    expect(() => bob.service.decryptVoiceCallFrame(callKey, bytesToBase64(randomBytes(12)), bytesToBase64(pcm))).toThrow();
  });

  it('a wiped call key no longer encrypts frames', async () => {
    const offer = await alice.service.createVoiceCallOffer(alice.id, bob.id, (await bob.keys()).kemPublicKey);
    alice.service.clearMemoryCache();
    expect(() => alice.service.encryptVoiceCallFrame(offer.sessionKey, bytesToBase64(randomBytes(64)))).toThrow(/zero/);
  });

  it.each([8, 11, 13, 16, 64])('a %i-byte nonce is refused for frames and message contents', async (length) => {
    const key = randomBytes(32);
    const pcm = randomBytes(64);
    const nonce = randomBytes(length);
    expect(() => alice.service.decryptVoiceCallFrame(key, peer.text(nonce), peer.text(peer.seal(key, nonce, pcm)))).toThrow(/nonce/);

    const bobKey = (await bob.keys()).kemPublicKey;
    const contentKey = randomBytes(32);
    const w = peer.wrap(bobKey, contentKey, 'Velmora-Mesh-ML-KEM-768');
    const message = {
      kem_ciphertext: w.ct, wrap_nonce: w.nonce, wrapped_key: w.wrapped,
      content_nonce: peer.text(nonce), ciphertext: peer.text(peer.seal(contentKey, nonce, utf8('x'))),
    };
    await expect(bob.service.decryptMeshMessage(message, bob.id)).rejects.toThrow(/nonce/);
  });

  it.each([16, 24])('a message whose content key is %i bytes is refused', async (length) => {
    const bobKey = (await bob.keys()).kemPublicKey;
    const contentKey = randomBytes(length);
    const nonce = randomBytes(12);
    const w = peer.wrap(bobKey, contentKey, 'Velmora-Mesh-ML-KEM-768');
    const message = {
      kem_ciphertext: w.ct, wrap_nonce: w.nonce, wrapped_key: w.wrapped,
      content_nonce: peer.text(nonce), ciphertext: peer.text(peer.seal(contentKey, nonce, utf8('corto'))),
    };
    await expect(bob.service.decryptMeshMessage(message, bob.id)).rejects.toThrow(/32 bytes/);
    const group = { content_nonce: message.content_nonce, ciphertext: message.ciphertext, recipients: [{ node_id: bob.id, ...message }] };
    await expect(bob.service.decryptGroupMeshMessage(group, bob.id)).rejects.toThrow(/32 bytes/);
  });

  it('the encapsulation randomness and the decrypted text are zero-filled', async () => {
    const text = 'testo in chiaro di trentadue+ byte';
    const bobKey = (await bob.keys()).kemPublicKey;
    const payload = await alice.service.encryptMeshPayload(alice.id, bob.id, bobKey, text);
    const received = { ...payload, sender_node_id: alice.id };

    // Randomness drawn in 32-byte pieces: the content key, then one encapsulation message per wrap.
    const random = vi.spyOn(globalThis.crypto, 'getRandomValues');
    await alice.service.encryptMeshPayload(alice.id, bob.id, bobKey, text);
    const drawn = random.mock.calls.map(([arr]) => arr as Uint8Array).filter((arr) => arr.length === 32);
    random.mockRestore();
    expect(drawn).toHaveLength(3);
    for (const bytes of drawn) expect(bytes.every((b) => b === 0)).toBe(true);

    const reading = await wipesDuring(() => bob.service.decryptMeshMessage(received, bob.id));
    expect(reading.filter((arr) => arr.length === utf8(text).length)).not.toHaveLength(0);
  });

  it('the content key is zero-filled when wrapping it fails', async () => {
    const keys: Uint8Array[] = [];
    for (const run of [
      () => alice.service.encryptMeshPayload(alice.id, bob.id, bytesToBase64(randomBytes(100)), 'x'),
      () => alice.service.encryptGroupMeshPayload('g', alice.id, [{ node_id: bob.id, kem_public_key: 'AAAA' }], 'x'),
      () => alice.service.createVoiceCallOffer(alice.id, bob.id, bytesToBase64(randomBytes(100))),
      () => alice.service.createGroupVoiceCallOffer('g', alice.id, [{ node_id: bob.id, kem_public_key: 'AAAA' }]),
    ]) {
      const random = vi.spyOn(globalThis.crypto, 'getRandomValues');
      await expect(run()).rejects.toThrow();
      // The first 32 random bytes drawn are the content or call key.
      const key = random.mock.calls.map(([arr]) => arr as Uint8Array).find((arr) => arr.length === 32)!;
      random.mockRestore();
      keys.push(key);
    }
    for (const key of keys) expect(key.every((b) => b === 0)).toBe(true);
  });
});

describe('memory wipe', () => {
  it('the full wipe zero-fills every file and call key and revokes every object URL, twice harmlessly', async () => {
    const n = node('n');
    const revoke = vi.spyOn(URL, 'revokeObjectURL');
    const photo = await n.service.openVelparcelAttachment(bytesToBase64(PNG), '../a/b/photo.bin', '');
    const note = await n.service.openVelparcelAttachment(bytesToBase64(utf8('hi')), 'note.txt', undefined);
    expect([photo.mimeType, photo.filename, note.mimeType]).toEqual(['image/png', 'photo.bin', 'text/plain']);
    const offer = await n.service.createVoiceCallOffer('n', 'm', (await bob.keys()).kemPublicKey);
    const registered = [...n.service.activeBuffers, ...n.service.activeCallKeys];
    expect(registered).toEqual([photo.bytes, note.bytes, offer.sessionKey]);

    const urls = [await photo.objectUrl(), await note.objectUrl()];

    n.service.clearMemoryCache();
    for (const buffer of registered) expect(buffer.every((b) => b === 0)).toBe(true);
    expect(revoke.mock.calls.map(([url]) => url)).toEqual(urls);
    expect(n.service.activeBuffers).toEqual([]);
    expect(n.service.activeObjects.size).toBe(0);
    expect(n.service.activeCallKeys).toEqual([]);

    expect(() => n.service.clearMemoryCache()).not.toThrow();
    expect(revoke).toHaveBeenCalledTimes(2);
    revoke.mockRestore();
  });

  // The object of a file's bytes is made only when asked for (a preview of an image, an export).
  it.each<[string, (file: DecryptedFile, wipe: () => void) => Promise<unknown>]>([
    ['asked twice', async (file) => expect(await file.objectUrl()).toBe(await file.objectUrl())],
    ['wiped before it is asked for', async (file, wipe) => (wipe(), expect(file.objectUrl()).rejects.toThrow(FILE_WIPED))],
    ['wiped while it is made', async (file, wipe) => {
      const url = file.objectUrl();
      wipe();
      await expect(url).rejects.toThrow(FILE_WIPED);
    }],
  ])('a file\'s object, %s: made at most once, of the file\'s bytes, and never left behind by a wipe', async (_name, use) => {
    const n = node('n6');
    const create = vi.spyOn(URL, 'createObjectURL');
    const revoke = vi.spyOn(URL, 'revokeObjectURL');
    const file = await n.service.openVelparcelAttachment(bytesToBase64(PNG), 'photo.png', 'image/png');
    expect(create).not.toHaveBeenCalled();
    await use(file, () => n.service.releaseFile(file));
    expect(create.mock.calls.length).toBeLessThanOrEqual(1);
    for (const [blob] of create.mock.calls) expect(new Uint8Array(await (blob as Blob).arrayBuffer())).toEqual(PNG);
    n.service.clearDecryptedFiles();
    expect(revoke.mock.calls.map(([url]) => url)).toEqual(create.mock.results.map((r) => r.value));
    create.mockRestore();
    revoke.mockRestore();
  });

  it('wiping decrypted files (a preview closing) leaves a live call key whole and usable', async () => {
    const n = node('n2');
    const offer = await n.service.createVoiceCallOffer('n2', 'm', (await bob.keys()).kemPublicKey);
    const before = Uint8Array.from(offer.sessionKey);
    const file = await n.service.openVelparcelAttachment(bytesToBase64(PNG), 'photo.png', 'image/png');

    n.service.clearDecryptedFiles();
    expect(file.bytes.every((b) => b === 0)).toBe(true);
    expect(n.service.activeObjects.size).toBe(0);
    expect(offer.sessionKey).toEqual(before);
    const frame = n.service.encryptVoiceCallFrame(offer.sessionKey, bytesToBase64(utf8('pcm')));
    // The frame is sealed under the real key, not under 32 zero bytes.
    expect(n.service.decryptVoiceCallFrame(before, frame.nonce, frame.ciphertext)).toEqual(utf8('pcm'));
  });

  it('releasing a call key at the end of its call wipes it and drops it from the list', async () => {
    const n = node('n3');
    const a = await n.service.createVoiceCallOffer('n3', 'm', (await bob.keys()).kemPublicKey);
    const b = await n.service.createVoiceCallOffer('n3', 'm', (await bob.keys()).kemPublicKey);
    n.service.releaseCallKey(a.sessionKey);
    expect(a.sessionKey.every((x) => x === 0)).toBe(true);
    expect(n.service.activeCallKeys).toEqual([b.sessionKey]);
    n.service.releaseCallKey(null);
    n.service.releaseCallKey(a.sessionKey);
    expect(n.service.activeCallKeys).toEqual([b.sessionKey]);
  });

  it('an offer that fails leaves no call key behind', async () => {
    const n = node('n4');
    await expect(n.service.createVoiceCallOffer('n4', 'm', bytesToBase64(randomBytes(10)))).rejects.toThrow();
    expect(n.service.activeCallKeys).toEqual([]);
  });

  // A stored type the web view cannot take as an object's type would leave a PDF's object untyped.
  it.each<[string, string]>([
    ['application/pdf;x=\u00e9', 'application/pdf'],
    [' Application/PDF ; name="a.html"', 'application/pdf'],
    ['application/pdf', 'application/pdf'],
    ['text/csv;charset=utf-8', 'text/csv;charset=utf-8'],
  ])('a file stored as %j gets an object typed %j', async (stored, objectType) => {
    const n = node('n5');
    const create = vi.spyOn(URL, 'createObjectURL');
    const file = await n.service.openVelparcelAttachment(bytesToBase64(utf8('<html>x</html>')), 'x.bin', stored);
    expect(file.mimeType).toBe(stored);
    await file.objectUrl();
    expect((create.mock.calls[0][0] as Blob).type).toBe(objectType);
  });

  it('an attachment whose type or content is not a text opens as one without them', async () => {
    const n = node('n');
    const typed = await n.service.openVelparcelAttachment(bytesToBase64(PNG), 'x.bin', { type: 'image/png' });
    expect(typed.mimeType).toBe('image/png'); // by its bytes
    const odd = await n.service.openVelparcelAttachment(12345, ['a.txt'], 7);
    expect(odd).toMatchObject({ filename: 'document', mimeType: 'application/octet-stream', size: 0 });
  });
});
