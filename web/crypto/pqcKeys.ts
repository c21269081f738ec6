// The key pairs of this node: the stored key record (created on first use), and the signatures
// and decapsulation-key uses made with it. Nothing decoded from the record stays here: every use
// reads the store again and zero-fills its decoded copy.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { loadPqcKeys, savePqcKeys, type PqcKeys } from '../bridge/nativeBridge';
import { bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import { hasText, utf8, withSecretKey } from './pqcPrimitives';

export interface KeyRecordStore {
  load(): Promise<PqcKeys | null>;
  save(keys: PqcKeys): Promise<void>;
}

export class PqcKeyRing {
  private keyCreation: Promise<PqcKeys> | null = null;

  constructor(private readonly keyStore: KeyRecordStore = { load: loadPqcKeys, save: savePqcKeys }) {}

  async ensureKeys(): Promise<PqcKeys> {
    const stored = await this.keyStore.load();
    if (
      stored &&
      hasText(stored.kemPublicKey) &&
      hasText(stored.kemSecretKey) &&
      hasText(stored.sigPublicKey) &&
      hasText(stored.sigSecretKey)
    ) {
      return stored;
    }
    // Two first uses at the same moment share one creation instead of racing two pairs.
    if (!this.keyCreation) {
      this.keyCreation = this.createKeys().finally(() => {
        this.keyCreation = null;
      });
    }
    return this.keyCreation;
  }

  private async createKeys(): Promise<PqcKeys> {
    const kemSeed = randomBytes(64);
    const sigSeed = randomBytes(32);
    const kem = ml_kem768.keygen(kemSeed);
    const sig = ml_dsa65.keygen(sigSeed);
    const keys: PqcKeys = {
      kemAlgorithm: 'ML-KEM-768',
      kemPublicKey: bytesToBase64(kem.publicKey),
      kemSecretKey: bytesToBase64(kem.secretKey),
      sigAlgorithm: 'ML-DSA-65',
      sigPublicKey: bytesToBase64(sig.publicKey),
      sigSecretKey: bytesToBase64(sig.secretKey),
      createdAt: new Date().toISOString(),
    };
    for (const bytes of [kemSeed, sigSeed, kem.secretKey, sig.secretKey]) bytes.fill(0);
    await this.keyStore.save(keys);
    return keys;
  }

  async generateDeviceIdentity(): Promise<{ publicKemKey: string; publicSigningKey: string }> {
    const keys = await this.ensureKeys();
    return { publicKemKey: keys.kemPublicKey, publicSigningKey: keys.sigPublicKey };
  }

  /** ML-DSA-65, pure, empty context, deterministic (all-zero signing randomness). */
  async signNodeChallenge(text: string): Promise<string> {
    const keys = await this.ensureKeys();
    return withSecretKey(keys.sigSecretKey, (secretKey) =>
      bytesToBase64(ml_dsa65.sign(utf8.encode(text), secretKey, { extraEntropy: false })),
    );
  }

  /** Runs `use` with this node's decapsulation key, decoded for it and zero-filled afterwards. */
  async withKemSecretKey<T>(use: (secretKey: Uint8Array) => T): Promise<T> {
    const keys = await this.ensureKeys();
    return withSecretKey(keys.kemSecretKey, use);
  }
}
