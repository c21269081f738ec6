// Everything decrypted that the crypto service holds in memory on the page's thread, and its wipe:
// opened files and attachments, call keys, the keys of work still running (decryption passes,
// files' keys unwrapped ahead). Messages, calls and envelopes register here what they make; the
// full wipe reaches all of it at once (and the service wipes its workers' copies beside it). Once a large
// file is in memory (what its opening needed meanwhile is freed) and once it is wiped, the web view
// is told to give freed memory back, so that one opening's leftovers do not add to the next.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { memoryFreed } from '../bridge/nativeBridge';
import { bulkSha256 } from '../cipher/aesGcm';
import { FileObject, LARGE_FILE_BYTES, step, wipeFile } from '../opening';
import { mimeEssence } from '../shown';
import { wipe } from './pqcPrimitives';

export interface DecryptedFile {
  bytes: Uint8Array;
  sha256: string;
  /** Cleaned by sanitizeFilename when the file was opened: screens show it as it is. */
  filename: string;
  mimeType: string;
  size: number;
  /**
   * The URL of the file's in-memory object for the web view, made on the first call (the web
   * view copies the bytes: see FileObject); fails once the file is wiped.
   */
  objectUrl(): Promise<string>;
}

/**
 * The type of a decrypted file's in-memory object. A PDF's is exactly application/pdf, whatever
 * parameters the stored type carries (a type the web view cannot take would leave the object
 * untyped, and the preview's frame would then read it as it likes).
 */
const objectType = (mimeType: string) => (mimeEssence(mimeType) === 'application/pdf' ? 'application/pdf' : mimeType);

const anyLarge = (buffers: readonly Uint8Array[]) => buffers.some((b) => b.byteLength >= LARGE_FILE_BYTES);

export class HeldSecrets {
  /** Bytes of opened files and attachments, zero-filled at the next wipe of decrypted files. */
  readonly activeBuffers: Uint8Array[] = [];
  /** The in-memory objects of opened files (made when needed), revoked at the next wipe of decrypted files. */
  readonly activeObjects = new Map<Uint8Array, FileObject>();
  /**
   * Call keys made or unwrapped here. A key is wiped when its call ends (`releaseCallKey`) or by
   * the full wipe (lock, logout, forgetting the node); closing a preview leaves it alone.
   */
  readonly activeCallKeys: Uint8Array[] = [];
  /**
   * Keys of work still running: decapsulation keys decoded for runs of decryptions (until closed),
   * files' keys unwrapped while their envelopes arrive (until used; see EarlyKey).
   */
  readonly liveKeys = new Set<{ wipe(): void }>();

  /**
   * Keeps an opened file in memory: its bytes, and the means to make an object of them for the
   * web view when something needs one (see FileObject).
   */
  async registerFile(bytes: Uint8Array, filename: string, mimeType: string, knownHash?: string): Promise<DecryptedFile> {
    try {
      const hash = knownHash ?? bytesToHex(await bulkSha256(bytes, sha256));
      const object = new FileObject(bytes, objectType(mimeType));
      step('in-memory');
      this.activeObjects.set(bytes, object);
      this.activeBuffers.push(bytes);
      if (anyLarge([bytes])) memoryFreed();
      return { bytes, sha256: hash, filename, mimeType, size: bytes.length, objectUrl: () => object.objectUrl() };
    } catch (err) {
      wipe(bytes);
      throw err;
    }
  }

  /** Wipes one opened file now (bytes zero-filled, object URL revoked), ahead of the next wipe. */
  releaseFile(file: DecryptedFile): void {
    const buffer = this.activeBuffers.indexOf(file.bytes);
    if (buffer >= 0) this.activeBuffers.splice(buffer, 1);
    const large = anyLarge([file.bytes]);
    wipeFile(file.bytes);
    this.activeObjects.get(file.bytes)?.revoke();
    this.activeObjects.delete(file.bytes);
    if (large) memoryFreed();
  }

  /** Wipes opened files and attachments (bytes zero-filled, object URLs revoked); call keys stay. */
  clearDecryptedFiles(): void {
    const buffers = this.activeBuffers.splice(0);
    const large = anyLarge(buffers);
    for (const buffer of buffers) wipeFile(buffer);
    for (const object of this.activeObjects.values()) object.revoke();
    this.activeObjects.clear();
    if (large) memoryFreed();
  }

  /** Lists a call key for the full wipe until its call ends. */
  holdCallKey(sessionKey: Uint8Array): void {
    this.activeCallKeys.push(sessionKey);
  }

  /** Zero-fills a call key whose call is over and forgets it. */
  releaseCallKey(sessionKey: Uint8Array | null | undefined): void {
    if (!sessionKey) return;
    wipe(sessionKey);
    const at = this.activeCallKeys.indexOf(sessionKey);
    if (at >= 0) this.activeCallKeys.splice(at, 1);
  }

  /**
   * The full wipe (vault lock, logout, forgetting the node) of what the page's thread holds:
   * decrypted files, call keys and the keys of work still running.
   */
  wipeAll(): void {
    this.clearDecryptedFiles();
    for (const key of this.activeCallKeys.splice(0)) wipe(key);
    for (const key of [...this.liveKeys]) key.wipe();
    this.liveKeys.clear();
  }
}
