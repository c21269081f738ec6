import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import { NO_GROUP_CALL_KEY } from './pqcCrypto';
import { alice, bob, carol, startNodes, verifies } from './testing/pqcNodes';

beforeAll(startNodes);
afterEach(() => vi.restoreAllMocks());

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
