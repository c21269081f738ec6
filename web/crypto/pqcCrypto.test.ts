import { createCipheriv, createDecipheriv, createHash, hkdfSync, type CipherGCMTypes } from 'node:crypto';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import type { PqcKeys } from '../bridge/nativeBridge';
import { base64ToBytes, bytesToBase64, randomBytes } from './codec';
import {
  aeadSeal,
  callFingerprint,
  isUsableCallKey,
  deriveKey,
  ENVELOPE_FALLBACK_EMPTY,
  ENVELOPE_HASH_MISMATCH,
  ENVELOPE_KEY_UNAVAILABLE,
  ENVELOPE_LABEL,
  ENVELOPE_NOT_AUTHORISED,
  MessageKeysWiped,
  NO_GROUP_CALL_KEY,
  NO_GROUP_MESSAGE_KEY,
  PqcCryptoService,
  sha256Hex,
  type DocumentEnvelope,
  type EnvelopeDecryptFallback,
  type EnvelopeKeyBlock,
  type MessageKeys,
} from './pqcCrypto';
import { useNobleAesOnly } from './aesGcm';

const utf8 = (text: string) => new TextEncoder().encode(text);

/** A service whose key record lives in memory, standing in for one node. */
function node(id: string, initial: PqcKeys | null = null) {
  const store = { record: initial, saves: 0 };
  const fallback = vi.fn<EnvelopeDecryptFallback>();
  const service = new PqcCryptoService({
    keyStore: {
      load: async () => (store.record ? { ...store.record } : null),
      save: async (keys) => {
        store.saves += 1;
        store.record = keys;
      },
    },
    envelopeFallback: fallback,
  });
  return { id, service, store, fallback, keys: () => service.ensureKeys() };
}

type Node = ReturnType<typeof node>;
let alice: Node, bob: Node, carol: Node;

beforeAll(async () => {
  [alice, bob, carol] = [node('node-a'), node('node-b'), node('node-c')];
  await Promise.all([alice.keys(), bob.keys(), carol.keys()]);
});
afterEach(() => vi.restoreAllMocks());

describe('known answers', () => {
  it.each([
    ['Velmora-Mesh-ML-KEM-768', '8e41cb212089316b5de0ccc853e7b96199b41e8c54cd77f5d655b3e395bf151f'],
    ['Velmora-Call-ML-KEM-768', 'bcfae702b2a26389a163c0da09cedf1ff7e4172925e2449b05e1579989635fa9'],
    ['Velmora-Envelope-ML-KEM-768', 'b7f9196e7ff0cb36dc52ef0365728872671e61f29ee536adb4d09e3d8012e891'],
  ])('KDF with %s', (label, expected) => {
    expect(bytesToHex(deriveKey(Uint8Array.from({ length: 32 }, (_, i) => i), label))).toBe(expected);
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

const verifies = async (signer: Node, signature: string, text: string) =>
  ml_dsa65.verify(base64ToBytes(signature), utf8(text), base64ToBytes((await signer.keys()).sigPublicKey));

describe('1:1 messages', () => {
  it('reach the recipient and the sender, and nobody else', async () => {
    const text = 'Ciao Bob — “riservato” ✓';
    const payload = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, text);
    expect(Object.keys(payload)).toEqual([
      'kem_algorithm',
      'kem_ciphertext',
      'wrap_nonce',
      'wrapped_key',
      'content_nonce',
      'ciphertext',
      'sender_kem_ciphertext',
      'sender_wrap_nonce',
      'sender_wrapped_key',
      'signature',
    ]);
    expect(base64ToBytes(payload.kem_ciphertext).length).toBe(1088);
    expect(base64ToBytes(payload.wrapped_key).length).toBe(48);
    expect(await verifies(alice, payload.signature, `VL-MESH:${alice.id}:${bob.id}:${payload.ciphertext}`)).toBe(true);

    const received = { ...payload, sender_node_id: alice.id };
    expect(await bob.service.decryptMeshMessage(received, bob.id)).toBe(text);
    expect(await alice.service.decryptMeshMessage(received, alice.id)).toBe(text);
    await expect(carol.service.decryptMeshMessage(received, carol.id)).rejects.toThrow();

    const withoutTwins: Partial<typeof received> = { ...received };
    delete withoutTwins.sender_kem_ciphertext;
    delete withoutTwins.sender_wrap_nonce;
    delete withoutTwins.sender_wrapped_key;
    await expect(alice.service.decryptMeshMessage(withoutTwins as typeof received, alice.id)).rejects.toThrow();
    expect(await bob.service.decryptMeshMessage(withoutTwins as typeof received, bob.id)).toBe(text);
  });

  it('a note to oneself opens without the twins', async () => {
    const payload = await alice.service.encryptMeshPayload(alice.id, alice.id, (await alice.keys()).kemPublicKey, 'memo');
    const { sender_kem_ciphertext: _a, sender_wrap_nonce: _b, sender_wrapped_key: _c, ...plain } = payload;
    expect(await alice.service.decryptMeshMessage({ ...plain, sender_node_id: alice.id }, alice.id)).toBe('memo');
  });
});

describe('group messages', () => {
  it('wrap for this node first, skip keyless and repeated entries, and refuse non-members', async () => {
    const [bobKey, carolKey] = [(await bob.keys()).kemPublicKey, (await carol.keys()).kemPublicKey];
    const members = [
      { node_id: bob.id, kem_public_key: bobKey },
      { node_id: alice.id, kem_public_key: carolKey }, // the sender again, with a foreign key
      { node_id: 'node-d' }, // no key
      { kem_public_key: carolKey }, // no id
      { node_id: bob.id, kem_public_key: carolKey }, // repeated id: the first entry wins
    ];
    const payload = await alice.service.encryptGroupMeshPayload('g1', alice.id, members, 'agli amici');
    expect(Object.keys(payload)).toEqual(['kem_algorithm', 'content_nonce', 'ciphertext', 'recipients', 'signature']);
    expect(payload.recipients.map((r) => r.node_id)).toEqual([alice.id, bob.id]);
    expect(await verifies(alice, payload.signature, `VL-GROUP-MESH:g1:${alice.id}:${payload.ciphertext}`)).toBe(true);

    expect(await alice.service.decryptGroupMeshMessage(payload, alice.id)).toBe('agli amici');
    expect(await bob.service.decryptGroupMeshMessage(payload, bob.id)).toBe('agli amici');
    await expect(carol.service.decryptGroupMeshMessage(payload, carol.id)).rejects.toThrow(NO_GROUP_MESSAGE_KEY);
    await expect(
      bob.service.decryptGroupMeshMessage({ ...payload, recipients: 'broken' }, bob.id),
    ).rejects.toThrow(NO_GROUP_MESSAGE_KEY);
  });

  it('with no members has the sender alone', async () => {
    const payload = await alice.service.encryptGroupMeshPayload('g2', alice.id, [], 'solo');
    expect(payload.recipients.map((r) => r.node_id)).toEqual([alice.id]);
    expect(await alice.service.decryptGroupMeshMessage(payload, alice.id)).toBe('solo');
  });
});

describe('voice calls', () => {
  const FINGERPRINT = /^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/;

  it('1:1 offers give caller and callee the same key and fingerprint', async () => {
    const offer = await alice.service.createVoiceCallOffer(alice.id, bob.id, (await bob.keys()).kemPublicKey);
    expect(offer.fingerprint).toMatch(FINGERPRINT);
    expect(offer.fingerprint).toHaveLength(25);
    expect(alice.service.activeCallKeys).toContain(offer.sessionKey);
    expect(
      await verifies(alice, offer.offer_signature, `VL-CALL-OFFER:${alice.id}:${bob.id}:${offer.kem_ciphertext}`),
    ).toBe(true);

    const { sessionKey: _s, fingerprint: _f, ...wire } = offer;
    const call = { ...wire, caller_node_id: alice.id, recipients: [] };
    const atBob = await bob.service.deriveVoiceCallSessionKey(call, bob.id);
    const atAlice = await alice.service.deriveVoiceCallSessionKey(call, alice.id);
    for (const side of [atBob, atAlice]) {
      expect(side.sessionKey).toEqual(offer.sessionKey);
      expect(side.fingerprint).toBe(offer.fingerprint);
    }
    expect(bob.service.activeCallKeys).toContain(atBob.sessionKey);
    await expect(carol.service.deriveVoiceCallSessionKey(call, carol.id)).rejects.toThrow();
  });

  it('group offers copy the caller entry to the top level and reach every member', async () => {
    const members = [
      { node_id: bob.id, kem_public_key: (await bob.keys()).kemPublicKey },
      { node_id: carol.id, kem_public_key: (await carol.keys()).kemPublicKey },
    ];
    const offer = await alice.service.createGroupVoiceCallOffer('g1', alice.id, members);
    const recipients = offer.recipients!;
    expect(recipients.map((r) => [r.node_id, r.recipient_node_id])).toEqual([
      [alice.id, alice.id],
      [bob.id, bob.id],
      [carol.id, carol.id],
    ]);
    const own = recipients[0];
    expect([offer.kem_ciphertext, offer.wrap_nonce, offer.wrapped_key]).toEqual([own.kem_ciphertext, own.wrap_nonce, own.wrapped_key]);
    expect([offer.caller_kem_ciphertext, offer.caller_wrap_nonce, offer.caller_wrapped_key]).toEqual([
      own.kem_ciphertext,
      own.wrap_nonce,
      own.wrapped_key,
    ]);
    expect(await verifies(alice, offer.offer_signature, `VL-GROUP-CALL-OFFER:g1:${alice.id}`)).toBe(true);

    const call = { ...offer, caller_node_id: alice.id };
    // An entry found only through recipient_node_id still counts.
    const carolOnlyByRecipientId = {
      ...call,
      recipients: recipients.map((r) => (r.node_id === carol.id ? { ...r, node_id: 'legacy' } : r)),
    };
    for (const [who, record] of [[bob, call], [carol, carolOnlyByRecipientId], [alice, call]] as const) {
      const derived = await who.service.deriveVoiceCallSessionKey(record, who.id);
      expect(derived.fingerprint).toBe(offer.fingerprint);
    }
    await expect(bob.service.deriveVoiceCallSessionKey(call, 'node-d')).rejects.toThrow(NO_GROUP_CALL_KEY);
  });

  it('frames open under the same key only, and the clear PCM input is wiped', async () => {
    const key = randomBytes(32);
    const pcm = randomBytes(3840);
    const frame = alice.service.encryptVoiceCallFrame(key, bytesToBase64(pcm));
    expect(alice.service.decryptVoiceCallFrame(key, frame.nonce, frame.ciphertext)).toEqual(pcm);
    expect(() => alice.service.decryptVoiceCallFrame(randomBytes(32), frame.nonce, frame.ciphertext)).toThrow();

    const fill = vi.spyOn(Uint8Array.prototype, 'fill');
    alice.service.encryptVoiceCallFrame(key, bytesToBase64(pcm));
    const wiped = fill.mock.contexts.filter((arr) => (arr as Uint8Array).length === pcm.length);
    expect(wiped).toHaveLength(1);
    expect((wiped[0] as Uint8Array).every((b) => b === 0)).toBe(true);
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

// ---- what another node reads -------------------------------------------------------------------

/**
 * A peer node written without this module: Buffer's base64, Node's HKDF and AES-GCM; only ML-KEM
 * comes from the same library, since Node has none.
 */
const peer = {
  bytes: (text: string) => new Uint8Array(Buffer.from(text, 'base64')),
  text: (bytes: Uint8Array) => Buffer.from(bytes).toString('base64'),
  kek: (sharedSecret: Uint8Array, label: string) =>
    new Uint8Array(hkdfSync('sha256', sharedSecret, new Uint8Array(32), label, 32)),
  open(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array): Uint8Array {
    const decipher = createDecipheriv(`aes-${key.length * 8}-gcm` as CipherGCMTypes, key, nonce);
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    return new Uint8Array(Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]));
  },
  seal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
    const cipher = createCipheriv(`aes-${key.length * 8}-gcm` as CipherGCMTypes, key, nonce);
    return new Uint8Array(Buffer.concat([cipher.update(data), cipher.final(), cipher.getAuthTag()]));
  },
  async unwrap(owner: Node, block: { ct: string; nonce: string; wrapped: string }, label: string) {
    expect(peer.bytes(block.nonce)).toHaveLength(12);
    const sharedSecret = ml_kem768.decapsulate(peer.bytes(block.ct), peer.bytes((await owner.keys()).kemSecretKey));
    return peer.open(peer.kek(sharedSecret, label), peer.bytes(block.nonce), peer.bytes(block.wrapped));
  },
  wrap(publicKey: string, key: Uint8Array, label: string) {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(peer.bytes(publicKey));
    const nonce = randomBytes(12);
    return { ct: peer.text(cipherText), nonce: peer.text(nonce), wrapped: peer.text(peer.seal(peer.kek(sharedSecret, label), nonce, key)) };
  },
  fingerprint: (key: Uint8Array) =>
    createHash('sha256').update(key).digest('hex').toUpperCase().slice(0, 16).match(/.{4}/g)!.join(' \u00b7 '),
};

describe('formats as an independent peer reads them', () => {
  const MESH = 'Velmora-Mesh-ML-KEM-768';
  const CALL = 'Velmora-Call-ML-KEM-768';
  const ENVELOPE = 'Velmora-Envelope-ML-KEM-768';
  const openText = (key: Uint8Array, m: { content_nonce: string; ciphertext: string }) =>
    new TextDecoder().decode(peer.open(key, peer.bytes(m.content_nonce), peer.bytes(m.ciphertext)));

  // Each case: what alice sends, who unwraps which fields under which label, and what the key opens.
  it.each<[string, () => Promise<{ owner: Node; block: { ct: string; nonce: string; wrapped: string }; label: string; check: (key: Uint8Array) => void }>]>([
    ['1:1 message, recipient fields', async () => {
      const m = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, 'per Bob');
      return { owner: bob, block: { ct: m.kem_ciphertext, nonce: m.wrap_nonce, wrapped: m.wrapped_key }, label: MESH,
        check: (k) => expect(openText(k, m)).toBe('per Bob') };
    }],
    ['1:1 message, sender fields', async () => {
      const m = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, 'copia mia');
      return { owner: alice, block: { ct: m.sender_kem_ciphertext, nonce: m.sender_wrap_nonce, wrapped: m.sender_wrapped_key }, label: MESH,
        check: (k) => expect(openText(k, m)).toBe('copia mia') };
    }],
    ['group message entry', async () => {
      const m = await alice.service.encryptGroupMeshPayload('g', alice.id, [{ node_id: bob.id, kem_public_key: (await bob.keys()).kemPublicKey }], 'a tutti');
      const e = m.recipients[1];
      return { owner: bob, block: { ct: e.kem_ciphertext, nonce: e.wrap_nonce, wrapped: e.wrapped_key }, label: MESH,
        check: (k) => expect(openText(k, m)).toBe('a tutti') };
    }],
    ['1:1 call offer', async () => {
      const o = await alice.service.createVoiceCallOffer(alice.id, bob.id, (await bob.keys()).kemPublicKey);
      return { owner: bob, block: { ct: o.kem_ciphertext, nonce: o.wrap_nonce, wrapped: o.wrapped_key }, label: CALL,
        check: (k) => {
          expect(k).toEqual(o.sessionKey);
          expect(peer.fingerprint(k)).toBe(o.fingerprint);
        } };
    }],
    ['group call offer entry', async () => {
      const o = await alice.service.createGroupVoiceCallOffer('g', alice.id, [{ node_id: carol.id, kem_public_key: (await carol.keys()).kemPublicKey }]);
      const e = o.recipients![1];
      return { owner: carol, block: { ct: e.kem_ciphertext, nonce: e.wrap_nonce, wrapped: e.wrapped_key }, label: CALL,
        check: (k) => expect(k).toEqual(o.sessionKey) };
    }],
    ['document sharing block', async () => {
      const dataKey = randomBytes(32);
      const b = await alice.service.wrapDocumentKeyForRecipient(await envelope(PNG, { for: alice, dataKey }), (await bob.keys()).kemPublicKey);
      return { owner: bob, block: { ct: b.kem_ciphertext, nonce: b.wrap_nonce, wrapped: b.wrapped_data_key }, label: ENVELOPE,
        check: (k) => expect(k).toEqual(dataKey) };
    }],
  ])('%s', async (_name, make) => {
    const { owner, block, label, check } = await make();
    expect(peer.bytes(block.ct)).toHaveLength(1088);
    check(await peer.unwrap(owner, block, label));
  });

  it('call frames are AES-GCM of the PCM under the call key with a 12-byte nonce', () => {
    const key = randomBytes(32);
    const pcm = randomBytes(3840);
    const frame = alice.service.encryptVoiceCallFrame(key, peer.text(pcm));
    expect(peer.bytes(frame.nonce)).toHaveLength(12);
    expect(peer.open(key, peer.bytes(frame.nonce), peer.bytes(frame.ciphertext))).toEqual(pcm);
    const nonce = randomBytes(12);
    expect(alice.service.decryptVoiceCallFrame(key, peer.text(nonce), peer.text(peer.seal(key, nonce, pcm)))).toEqual(pcm);
  });

  it('a message and a call that a peer made open here', async () => {
    const bobKey = (await bob.keys()).kemPublicKey;
    const contentKey = randomBytes(32);
    const nonce = randomBytes(12);
    const w = peer.wrap(bobKey, contentKey, MESH);
    const message = {
      kem_algorithm: 'ML-KEM-768', kem_ciphertext: w.ct, wrap_nonce: w.nonce, wrapped_key: w.wrapped,
      content_nonce: peer.text(nonce), ciphertext: peer.text(peer.seal(contentKey, nonce, utf8('da un altro nodo'))),
      sender_node_id: 'node-x',
    };
    expect(await bob.service.decryptMeshMessage(message, bob.id)).toBe('da un altro nodo');

    const callKey = randomBytes(32);
    const c = peer.wrap(bobKey, callKey, CALL);
    const call = { caller_node_id: 'node-x', kem_ciphertext: c.ct, wrap_nonce: c.nonce, wrapped_key: c.wrapped, recipients: [] };
    expect(await bob.service.deriveVoiceCallSessionKey(call, bob.id)).toEqual({ sessionKey: callKey, fingerprint: peer.fingerprint(callKey) });
  });

  it('nested records keep their field order', async () => {
    const members = [{ node_id: bob.id, kem_public_key: (await bob.keys()).kemPublicKey }];
    const group = await alice.service.encryptGroupMeshPayload('g', alice.id, members, 'x');
    const direct = await alice.service.createVoiceCallOffer(alice.id, bob.id, members[0].kem_public_key);
    const groupCall = await alice.service.createGroupVoiceCallOffer('g', alice.id, members);
    const offerFields = ['kem_algorithm', 'kem_ciphertext', 'wrap_nonce', 'wrapped_key', 'caller_kem_ciphertext', 'caller_wrap_nonce', 'caller_wrapped_key'];
    expect(Object.keys(group.recipients[0])).toEqual(['node_id', 'kem_algorithm', 'kem_ciphertext', 'wrap_nonce', 'wrapped_key']);
    expect(Object.keys(direct)).toEqual([...offerFields, 'offer_signature', 'sessionKey', 'fingerprint']);
    expect(Object.keys(groupCall)).toEqual([...offerFields, 'recipients', 'offer_signature', 'sessionKey', 'fingerprint']);
    expect(Object.keys(groupCall.recipients![0])).toEqual(['node_id', 'recipient_node_id', 'kem_algorithm', 'kem_ciphertext', 'wrap_nonce', 'wrapped_key']);
    expect([group.kem_algorithm, direct.kem_algorithm, groupCall.recipients![0].kem_algorithm]).toEqual(['ML-KEM-768', 'ML-KEM-768', 'ML-KEM-768']);
  });
});

// ---- document envelopes ------------------------------------------------------------------------

const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4, 5]);

/** Wraps a data key the way the core does for a node's public key. */
async function blockFor(owner: Node, dataKey: Uint8Array): Promise<EnvelopeKeyBlock> {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(base64ToBytes((await owner.keys()).kemPublicKey));
  const nonce = randomBytes(12);
  return {
    kem_ciphertext: bytesToBase64(cipherText),
    wrap_nonce: bytesToBase64(nonce),
    wrapped_data_key: bytesToBase64(aeadSeal(deriveKey(sharedSecret, ENVELOPE_LABEL), nonce, dataKey)),
  };
}

async function envelope(file: Uint8Array, opts: { for?: Node; recipients?: Node[]; name?: string; dataKey?: Uint8Array } = {}) {
  const dataKey = opts.dataKey ?? randomBytes(32);
  const nonce = randomBytes(12);
  const env: DocumentEnvelope = {
    key_encapsulation: opts.for ? { ...(await blockFor(opts.for, dataKey)), recipient_key_origin: 'node' } : undefined,
    recipients: opts.recipients ? await Promise.all(opts.recipients.map((n) => blockFor(n, dataKey))) : undefined,
    content_encryption: {
      nonce: bytesToBase64(nonce),
      ciphertext: bytesToBase64(peer.seal(dataKey, nonce, utf8(bytesToBase64(file)))),
    },
    metadata: { filename: opts.name ?? 'scan.png', content_type: 'application/octet-stream', original_sha256: sha256Hex(file) },
  };
  return env;
}

describe('document envelopes', () => {
  beforeEach(() => [alice, bob, carol].forEach((n) => n.fallback.mockReset()));

  it('open with the key block for this node', async () => {
    const env = await envelope(PNG, { for: bob, name: 'C:\\tmp\\scan%20copy.png' });
    const file = await bob.service.decryptEnvelope(env, 7);
    expect(file).toMatchObject({ filename: 'scan copy.png', mimeType: 'image/png', size: PNG.length, sha256: sha256Hex(PNG) });
    expect(file.bytes).toEqual(PNG);
    expect(bob.service.activeBlobUrls).toContain(file.blobUrl);
    expect(bob.service.activeBuffers).toContain(file.bytes);
    expect(bob.fallback).not.toHaveBeenCalled();
  });

  it('try the recipients list before key_encapsulation', async () => {
    const env = await envelope(PNG, { for: alice, recipients: [carol, bob] });
    const file = await bob.service.decryptDocument({ ...env, key_encapsulation: { recipient_key_origin: 'agent-local' } }, 7);
    expect(file.bytes).toEqual(PNG);
  });

  // The core that builds an envelope picks the data key's length; AES takes 16, 24 or 32 bytes.
  // The envelope is made here the way an independent core would, with the platform's own AES.
  it.each<[number, boolean]>([
    [15, false],
    [16, true],
    [24, true],
    [32, true],
    [33, false],
  ])('a %i-byte data key opens and shares: %s', async (length, usable) => {
    const dataKey = randomBytes(length);
    const nonce = randomBytes(12);
    const sealKey = usable ? dataKey : randomBytes(32);
    const w = peer.wrap((await bob.keys()).kemPublicKey, dataKey, 'Velmora-Envelope-ML-KEM-768');
    const env: DocumentEnvelope = {
      key_encapsulation: { kem_ciphertext: w.ct, wrap_nonce: w.nonce, wrapped_data_key: w.wrapped, recipient_key_origin: 'agent-local' },
      content_encryption: { nonce: peer.text(nonce), ciphertext: peer.text(peer.seal(sealKey, nonce, utf8(peer.text(PNG)))) },
      metadata: { filename: 'scan.png', original_sha256: sha256Hex(PNG) },
    };
    const opening = bob.service.decryptEnvelope(env, 1);
    const sharing = bob.service.wrapDocumentKeyForRecipient(env, (await carol.keys()).kemPublicKey);
    if (!usable) {
      await expect(opening).rejects.toThrow(ENVELOPE_NOT_AUTHORISED);
      await expect(sharing).rejects.toThrow(ENVELOPE_KEY_UNAVAILABLE);
      return;
    }
    expect((await opening).bytes).toEqual(PNG);
    const block = await sharing;
    expect(await peer.unwrap(carol, { ct: block.kem_ciphertext, nonce: block.wrap_nonce, wrapped: block.wrapped_data_key }, 'Velmora-Envelope-ML-KEM-768')).toEqual(dataKey);
    expect((await carol.service.decryptEnvelope({ ...env, recipients: [block] }, 1)).bytes).toEqual(PNG);
    expect(bob.fallback).not.toHaveBeenCalled();
  });

  it.each([8, 16, 0])('refuse a content nonce of %i bytes', async (length) => {
    const env = await envelope(PNG, { for: bob });
    env.content_encryption!.nonce = bytesToBase64(randomBytes(length));
    await expect(bob.service.decryptEnvelope(env, 1)).rejects.toThrow(/nonce/);
  });

  it('read a file name, type or content that is not a text as absent', async () => {
    const env = await envelope(PNG, { for: bob });
    env.metadata = { filename: { evil: true }, content_type: 42, original_sha256: sha256Hex(PNG) } as never;
    expect(await bob.service.decryptEnvelope(env, 9)).toMatchObject({ filename: 'document_9.pdf', mimeType: 'image/png' });
    env.content_encryption = { nonce: 12 as never, ciphertext: ['x'] as never };
    await expect(bob.service.decryptEnvelope(env, 9)).rejects.not.toThrow(TypeError);
  });

  it('zero-fill the decrypted base64 text of the content', async () => {
    const env = await envelope(PNG, { for: bob });
    const clearText = utf8(bytesToBase64(PNG));
    const fill = vi.spyOn(Uint8Array.prototype, 'fill');
    await bob.service.decryptEnvelope(env, 1);
    const wiped = fill.mock.contexts.filter((arr) => (arr as Uint8Array).length === clearText.length);
    expect(wiped).toHaveLength(1);
    expect((wiped[0] as Uint8Array).every((b) => b === 0)).toBe(true);
  });

  it('name an unnamed file after the document and type it by its bytes', async () => {
    const env = await envelope(PNG, { for: bob });
    env.metadata = { original_sha256: sha256Hex(PNG) };
    expect(await bob.service.decryptEnvelope(env, 42)).toMatchObject({ filename: 'document_42.pdf', mimeType: 'image/png' });
  });

  it('refuse a file whose hash differs, even only in letter case, and register nothing', async () => {
    const env = await envelope(PNG, { for: bob });
    env.metadata!.original_sha256 = sha256Hex(PNG).toUpperCase();
    const before = bob.service.activeBlobUrls.length;
    await expect(bob.service.decryptEnvelope(env, 1)).rejects.toThrow(ENVELOPE_HASH_MISMATCH);
    expect(bob.service.activeBlobUrls.length).toBe(before);
  });

  it('pass a tampered content failure through without asking the core', async () => {
    const env = await envelope(PNG, { for: bob });
    const ct = base64ToBytes(env.content_encryption!.ciphertext as string);
    ct[0] ^= 1;
    env.content_encryption!.ciphertext = bytesToBase64(ct);
    await expect(bob.service.decryptEnvelope(env, 1)).rejects.toThrow();
    expect(bob.fallback).not.toHaveBeenCalled();
  });

  it.each<[string, string | null | undefined, { text?: string } | undefined, string | null]>([
    ['no key block at all, core answers with a wrapped data URL', undefined, { text: `data:image/png;base64,${bytesToBase64(PNG).replace(/(.{4})/g, '$1\n')}` }, null],
    ['a foreign block of another origin', 'server', { text: bytesToBase64(PNG) }, null],
    ['a core reply without text', 'server', {}, ENVELOPE_FALLBACK_EMPTY],
    ['an empty core reply', 'server', undefined, ENVELOPE_FALLBACK_EMPTY],
    ['agent-local', 'agent-local', { text: bytesToBase64(PNG) }, ENVELOPE_NOT_AUTHORISED],
  ])('without a usable block: %s', async (_name, origin, reply, error) => {
    const env = await envelope(PNG, { for: carol });
    if (origin === undefined) delete env.key_encapsulation;
    else env.key_encapsulation!.recipient_key_origin = origin;
    bob.fallback.mockResolvedValueOnce(reply);
    const opening = bob.service.decryptEnvelope(env, 3);
    if (error) {
      await expect(opening).rejects.toThrow(error);
    } else {
      expect((await opening).bytes).toEqual(PNG);
    }
    if (origin === 'agent-local') expect(bob.fallback).not.toHaveBeenCalled();
    else expect(bob.fallback).toHaveBeenCalledWith(env);
  });

  it('the not-authorised text has the typographic apostrophe', () => {
    expect(ENVELOPE_NOT_AUTHORISED).toContain('dall\u2019app');
  });

  it('share a data key that the target then unwraps', async () => {
    const dataKey = randomBytes(32);
    const env = await envelope(PNG, { for: alice, dataKey });
    const block = await alice.service.wrapDocumentKeyForRecipient(env, (await bob.keys()).kemPublicKey);
    expect(Object.keys(block)).toEqual(['kem_algorithm', 'kem_ciphertext', 'wrapped_data_key', 'wrap_nonce']);
    const bobSecret = base64ToBytes((await bob.keys()).kemSecretKey);
    expect(bob.service.tryUnwrapDataKeyFromBlock(block, bobSecret)).toEqual(dataKey);
    expect(bob.service.tryUnwrapDataKeyFromBlock({ ...block, wrap_nonce: undefined }, bobSecret)).toBeNull();
    expect((await bob.service.decryptEnvelope({ ...env, recipients: [block] }, 5)).bytes).toEqual(PNG);

    await expect(carol.service.wrapDocumentKeyForRecipient(env, (await bob.keys()).kemPublicKey)).rejects.toThrow(
      ENVELOPE_KEY_UNAVAILABLE,
    );
    expect(carol.fallback).not.toHaveBeenCalled();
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

    n.service.clearMemoryCache();
    for (const buffer of registered) expect(buffer.every((b) => b === 0)).toBe(true);
    expect(revoke.mock.calls.map(([url]) => url)).toEqual([photo.blobUrl, note.blobUrl]);
    expect(n.service.activeBuffers).toEqual([]);
    expect(n.service.activeBlobUrls).toEqual([]);
    expect(n.service.activeCallKeys).toEqual([]);

    expect(() => n.service.clearMemoryCache()).not.toThrow();
    expect(revoke).toHaveBeenCalledTimes(2);
    revoke.mockRestore();
  });

  it('wiping decrypted files (a preview closing) leaves a live call key whole and usable', async () => {
    const n = node('n2');
    const offer = await n.service.createVoiceCallOffer('n2', 'm', (await bob.keys()).kemPublicKey);
    const before = Uint8Array.from(offer.sessionKey);
    const file = await n.service.openVelparcelAttachment(bytesToBase64(PNG), 'photo.png', 'image/png');

    n.service.clearDecryptedFiles();
    expect(file.bytes.every((b) => b === 0)).toBe(true);
    expect(n.service.activeBlobUrls).toEqual([]);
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

describe('message contents on both AES-GCM roads', () => {
  /** Runs `make` with the platform's random source replaced by a fixed byte stream. */
  async function seeded<T>(make: () => Promise<T>): Promise<T> {
    let next = 1;
    const random = vi.spyOn(globalThis.crypto, 'getRandomValues').mockImplementation((arr: ArrayBufferView) => {
      const bytes = new Uint8Array(arr.buffer, arr.byteOffset, arr.byteLength);
      for (let i = 0; i < bytes.length; i += 1) bytes[i] = (next = (next * 1103515245 + 12345) >>> 0) >>> 24;
      return arr;
    });
    try {
      return await make();
    } finally {
      random.mockRestore();
    }
  }
  afterEach(() => useNobleAesOnly(false));

  // A short text and an attachment-sized one (the web crypto road takes any size; the large one
  // also crosses the noble code's internal blocks).
  it.each([
    ['a short text', 'ciao 👋'],
    ['an attachment', JSON.stringify({ filename: 'a.bin', mimeType: 'application/octet-stream', size: 1, base64: 'QUJD'.repeat(70_000) })],
  ])('%s: 1:1 and group payloads are the same bytes, and each road opens the other\'s', async (_name, text) => {
    const bobKey = (await bob.keys()).kemPublicKey;
    const members = [{ node_id: bob.id, kem_public_key: bobKey }];
    const made = [];
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      made.push({
        mesh: await seeded(() => alice.service.encryptMeshPayload(alice.id, bob.id, bobKey, text)),
        group: await seeded(() => alice.service.encryptGroupMeshPayload('g', alice.id, members, text)),
      });
    }
    expect(made[0]).toEqual(made[1]);
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      for (const { mesh, group } of made) {
        expect(await bob.service.decryptMeshMessage({ ...mesh, sender_node_id: alice.id }, bob.id)).toBe(text);
        expect(await bob.service.decryptGroupMeshMessage(group, bob.id)).toBe(text);
      }
    }
  });

  it('a damaged content fails on both roads with the cipher library\'s error', async () => {
    const payload = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, 'integro');
    const sealed = base64ToBytes(payload.ciphertext);
    sealed[0] ^= 1;
    const broken = { ...payload, ciphertext: bytesToBase64(sealed) };
    const errors = [];
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      errors.push(await bob.service.decryptMeshMessage(broken, bob.id).catch((e: Error) => e.message));
    }
    expect(errors[0]).toBe(errors[1]);
    expect(errors[0]).not.toBe('integro');
  });
});

describe('decryption keys held for a pass', () => {
  /** A node whose store counts its reads. */
  async function counted() {
    const n = node('node-p', await bob.keys());
    const load = vi.fn(n.service['keyStore'].load);
    (n.service as unknown as { keyStore: { load: typeof load } }).keyStore.load = load;
    return { ...n, load };
  }
  const messagesFor = async (count: number) => {
    const bobKey = (await bob.keys()).kemPublicKey;
    const out = [];
    for (let i = 0; i < count; i += 1) out.push({ ...(await alice.service.encryptMeshPayload(alice.id, bob.id, bobKey, `n. ${i}`)), sender_node_id: alice.id });
    return out;
  };

  it('read the key record once for many messages, 1:1 and group', async () => {
    const n = await counted();
    const group = await alice.service.encryptGroupMeshPayload('g', alice.id, [{ node_id: bob.id, kem_public_key: (await bob.keys()).kemPublicKey }], 'gruppo');
    const keys = await n.service.openMessageKeys();
    const texts = [];
    for (const m of await messagesFor(3)) texts.push(await keys.decryptMeshMessage(m, bob.id));
    texts.push(await keys.decryptGroupMeshMessage(group, bob.id));
    await expect(keys.decryptGroupMeshMessage(group, carol.id)).rejects.toThrow(NO_GROUP_MESSAGE_KEY);
    keys.close();
    expect(texts).toEqual(['n. 0', 'n. 1', 'n. 2', 'gruppo']);
    expect(n.load).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['closing them', (_s: PqcCryptoService, keys: MessageKeys) => keys.close()],
    ['the full wipe (lock, logout, forgetting the node)', (s: PqcCryptoService) => s.clearMemoryCache()],
  ])('%s zero-fills the decoded secret key, and later use fails', async (_name, end) => {
    const n = await counted();
    const [message] = await messagesFor(1);
    const fill = vi.spyOn(Uint8Array.prototype, 'fill');
    const keys = await n.service.openMessageKeys();
    expect(await keys.decryptMeshMessage(message, bob.id)).toBe('n. 0');
    const decoded = fill.mock.contexts.length;
    end(n.service, keys);
    const wiped = fill.mock.contexts.slice(decoded).map((arr) => arr as Uint8Array);
    fill.mockRestore();
    expect(wiped.some((arr) => arr.length === 2400 && arr.every((b) => b === 0))).toBe(true);
    await expect(keys.decryptMeshMessage(message, bob.id)).rejects.toBeInstanceOf(MessageKeysWiped);
    // A single decryption reads and wipes on its own, untouched by the earlier wipe.
    expect(await n.service.decryptMeshMessage(message, bob.id)).toBe('n. 0');
  });

  it('closing a preview (the wipe of decrypted files) leaves a running pass its key', async () => {
    const n = await counted();
    const [first, second] = await messagesFor(2);
    const keys = await n.service.openMessageKeys();
    expect(await keys.decryptMeshMessage(first, bob.id)).toBe('n. 0');
    n.service.clearDecryptedFiles();
    expect(await keys.decryptMeshMessage(second, bob.id)).toBe('n. 1');
    keys.close();
  });
});
