import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { randomBytes } from './randomBytes';
import { alice, bob, carol, envelope, peer, PNG, startNodes, utf8, type Node } from './testing/pqcNodes';

beforeAll(startNodes);
afterEach(() => vi.restoreAllMocks());

// ---- what another node reads -------------------------------------------------------------------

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
