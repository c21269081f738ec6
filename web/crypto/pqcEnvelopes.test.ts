import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import {
  ENVELOPE_FALLBACK_EMPTY,
  ENVELOPE_HASH_MISMATCH,
  ENVELOPE_KEY_UNAVAILABLE,
  ENVELOPE_NOT_AUTHORISED,
  sha256Hex,
  type DocumentEnvelope,
} from './pqcCrypto';
import { alice, bob, carol, envelope, peer, PNG, startNodes, utf8 } from './testing/pqcNodes';

beforeAll(startNodes);
afterEach(() => vi.restoreAllMocks());

// ---- document envelopes ------------------------------------------------------------------------

describe('document envelopes', () => {
  beforeEach(() => [alice, bob, carol].forEach((n) => n.fallback.mockReset()));

  it('open with the key block for this node', async () => {
    const env = await envelope(PNG, { for: bob, name: 'C:\\tmp\\scan%20copy.png' });
    const file = await bob.service.decryptEnvelope(env, 7);
    expect(file).toMatchObject({ filename: 'scan copy.png', mimeType: 'image/png', size: PNG.length, sha256: sha256Hex(PNG) });
    expect(file.bytes).toEqual(PNG);
    expect(bob.service.activeObjects.has(file.bytes)).toBe(true);
    expect(bob.service.activeBuffers).toContain(file.bytes);
    expect(bob.fallback).not.toHaveBeenCalled();
  });

  it('try the recipients list before key_encapsulation', async () => {
    const env = await envelope(PNG, { for: alice, recipients: [carol, bob] });
    const file = await bob.service.decryptEnvelope({ ...env, key_encapsulation: { recipient_key_origin: 'agent-local' } }, 7);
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
    const before = bob.service.activeObjects.size;
    await expect(bob.service.decryptEnvelope(env, 1)).rejects.toThrow(ENVELOPE_HASH_MISMATCH);
    expect(bob.service.activeObjects.size).toBe(before);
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
