// The nodes, the independent peer and the document envelopes that the crypto service's tests share.

import { createCipheriv, createDecipheriv, createHash, hkdfSync, type CipherGCMTypes } from 'node:crypto';
import { expect, vi } from 'vitest';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import type { PqcKeys } from '../../bridge/nativeBridge';
import { base64ToBytes, bytesToBase64 } from '../../bytes/base64';
import { randomBytes } from '../randomBytes';
import {
  aeadSeal,
  deriveKey,
  ENVELOPE_LABEL,
  PqcCryptoService,
  sha256Hex,
  type DocumentEnvelope,
  type EnvelopeDecryptFallback,
  type EnvelopeKeyBlock,
} from '../pqcCrypto';
import { memoryKeyStore } from './memoryKeyStore';

export const utf8 = (text: string) => new TextEncoder().encode(text);

/** A service whose key record lives in memory, standing in for one node. */
export function node(id: string, initial: PqcKeys | null = null) {
  const store = memoryKeyStore(initial);
  const fallback = vi.fn<EnvelopeDecryptFallback>();
  const service = new PqcCryptoService({ keyStore: store, envelopeFallback: fallback });
  return { id, service, store, fallback, keys: () => service.ensureKeys() };
}

export type Node = ReturnType<typeof node>;
export let alice: Node, bob: Node, carol: Node;

/** Makes the three nodes alice, bob and carol and their key pairs (run before a file's tests). */
export async function startNodes(): Promise<void> {
  [alice, bob, carol] = [node('node-a'), node('node-b'), node('node-c')];
  await Promise.all([alice.keys(), bob.keys(), carol.keys()]);
}

export const verifies = async (signer: Node, signature: string, text: string) =>
  ml_dsa65.verify(base64ToBytes(signature), utf8(text), base64ToBytes((await signer.keys()).sigPublicKey));

/**
 * A peer node written without this module: Buffer's base64, Node's HKDF and AES-GCM; only ML-KEM
 * comes from the same library, since Node has none.
 */
export const peer = {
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

export const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4, 5]);

/** Wraps a data key the way the core does for a node's public key. */
export async function blockFor(owner: Node, dataKey: Uint8Array): Promise<EnvelopeKeyBlock> {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(base64ToBytes((await owner.keys()).kemPublicKey));
  const nonce = randomBytes(12);
  return {
    kem_ciphertext: bytesToBase64(cipherText),
    wrap_nonce: bytesToBase64(nonce),
    wrapped_data_key: bytesToBase64(aeadSeal(deriveKey(sharedSecret, ENVELOPE_LABEL), nonce, dataKey)),
  };
}

export async function envelope(file: Uint8Array, opts: { for?: Node; recipients?: Node[]; name?: string; dataKey?: Uint8Array } = {}) {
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
