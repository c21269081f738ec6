// The key pairs of this node and the memory the crypto service holds: the stored key record,
// the decryption keys of running passes, the crypto workers, and the wipe of decrypted files and
// call keys. The formats (pqcMessages, pqcCalls, pqcEnvelopes) build on this.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { loadPqcKeys, savePqcKeys, type PqcKeys } from '../bridge/nativeBridge';
import { bytesToBase64, mimeEssence, randomBytes } from './codec';
import { bulkSha256 } from './aesGcm';
import { FileObject } from './fileObject';
import { RunKey } from './runKey';
import type { DownloadRequest } from './downloadRequest';
import type { FetchedEnvelope } from './documentWorkerCore';
import type { EnvelopeKeyBlocks } from './envelopeStream';
import { hasText, step, utf8, wipe, withSecretKey } from './pqcPrimitives';
import type { MessageContentInput } from './pqcMessages';
import type { DecryptedFile, EnvelopeDecryptFallback } from './pqcEnvelopes';

/**
 * The type of a decrypted file's in-memory object. A PDF's is exactly application/pdf, whatever
 * parameters the stored type carries (a type the web view cannot take would leave the object
 * untyped, and the preview's frame would then read it as it likes).
 */
const objectType = (mimeType: string) => (mimeEssence(mimeType) === 'application/pdf' ? 'application/pdf' : mimeType);

export interface KeyRecordStore {
  load(): Promise<PqcKeys | null>;
  save(keys: PqcKeys): Promise<void>;
}

export interface PqcCryptoOptions {
  keyStore?: KeyRecordStore;
  envelopeFallback?: EnvelopeDecryptFallback;
}

/**
 * Workers that open messages off the page's thread (see cryptoPool.ts). `open` hands them a copy
 * of the decapsulation key for one pass, or returns null when they cannot take it (not started,
 * or refused by the web view): the pass then runs here.
 */
export interface MessageWorkers {
  open(secretKey: Uint8Array): WorkerPass | null;
  /**
   * Downloads an envelope in a worker, which keeps its sealed content (see `HeldContent`); null
   * when the workers cannot take it. The key blocks go to `onKeyBlocks` while the content still
   * arrives.
   */
  fetchEnvelope(request: DownloadRequest, signal?: AbortSignal, onKeyBlocks?: (keys: EnvelopeKeyBlocks) => void): Promise<FetchedEnvelope> | null;
  /** Zero-fills every key the workers hold; their pending openings fail with `MessageKeysWiped`. */
  wipe(): void;
  /** Starts workers started only on demand, ahead of their first use. */
  start?(): void;
}

export interface WorkerPass {
  open(input: MessageContentInput): Promise<string>;
  /** Each message's text or the error it met, in order; a wiped key fails with `MessageKeysWiped`. */
  openMany(inputs: MessageContentInput[]): Promise<Array<string | Error>>;
  close(): void;
}

export class PqcKeyRing {
  /** Bytes of opened files and attachments, zero-filled at the next wipe of decrypted files. */
  readonly activeBuffers: Uint8Array[] = [];
  /** The in-memory objects of opened files (made when needed), revoked at the next wipe of decrypted files. */
  readonly activeObjects = new Map<Uint8Array, FileObject>();
  /**
   * Call keys made or unwrapped here. A key is wiped when its call ends (`releaseCallKey`) or by
   * the full wipe (lock, logout, forgetting the node); closing a preview leaves it alone.
   */
  readonly activeCallKeys: Uint8Array[] = [];

  private readonly keyStore: KeyRecordStore;
  protected envelopeFallback?: EnvelopeDecryptFallback;
  private keyCreation: Promise<PqcKeys> | null = null;
  /** Decapsulation keys decoded for runs of decryptions (`openMessageKeys`), until closed or wiped. */
  protected readonly openSecretKeys = new Set<RunKey>();
  protected workers?: MessageWorkers;
  /** Files' keys unwrapped while their envelopes arrive, not yet used (see earlyKey.ts). */
  protected readonly earlyKeys = new Set<{ wipe(): void }>();

  constructor(options: PqcCryptoOptions = {}) {
    this.keyStore = options.keyStore ?? { load: loadPqcKeys, save: savePqcKeys };
    this.envelopeFallback = options.envelopeFallback;
  }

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

  /** Runs later decryption passes and document openings on these workers (the page's thread stays the fallback). */
  useWorkers(workers: MessageWorkers | undefined): void {
    this.workers = workers;
  }

  /** Gets the workers going ahead of the first pass that may use them (a signed-in session). */
  startWorkers(): void {
    this.workers?.start?.();
  }

  /**
   * Keeps an opened file in memory: its bytes, and the means to make an object of them for the
   * web view when something needs one (see fileObject.ts).
   */
  protected async registerFile(bytes: Uint8Array, filename: string, mimeType: string, knownHash?: string): Promise<DecryptedFile> {
    try {
      const hash = knownHash ?? bytesToHex(await bulkSha256(bytes, sha256));
      const object = new FileObject(bytes, objectType(mimeType));
      step('in-memory');
      this.activeObjects.set(bytes, object);
      this.activeBuffers.push(bytes);
      return { bytes, sha256: hash, filename, mimeType, size: bytes.length, objectUrl: () => object.objectUrl() };
    } catch (err) {
      wipe(bytes);
      throw err;
    }
  }

  /**
   * The full wipe (vault lock, logout, forgetting the node): decrypted files, call keys and the
   * decryption keys of passes still running.
   */
  clearMemoryCache(): void {
    this.clearDecryptedFiles();
    for (const key of this.activeCallKeys.splice(0)) wipe(key);
    for (const key of this.openSecretKeys) key.wipe();
    this.openSecretKeys.clear();
    for (const key of [...this.earlyKeys]) key.wipe();
    this.workers?.wipe();
  }

  /** Wipes one opened file now (bytes zero-filled, object URL revoked), ahead of the next wipe. */
  releaseFile(file: DecryptedFile): void {
    const buffer = this.activeBuffers.indexOf(file.bytes);
    if (buffer >= 0) this.activeBuffers.splice(buffer, 1);
    wipe(file.bytes);
    this.activeObjects.get(file.bytes)?.revoke();
    this.activeObjects.delete(file.bytes);
  }

  /** Wipes opened files and attachments (bytes zero-filled, object URLs revoked); call keys stay. */
  clearDecryptedFiles(): void {
    for (const buffer of this.activeBuffers.splice(0)) wipe(buffer);
    for (const object of this.activeObjects.values()) object.revoke();
    this.activeObjects.clear();
  }
}
