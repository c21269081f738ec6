// The sealed bytes of a document's content as a download decodes them, kept in slices
// (GCM_SLICE) rather than in one buffer of the whole content. The file's key can
// be here while the content still arrives (the page unwraps it from the key blocks, which come
// first): its opening then takes each slice as soon as the bytes after it show that it is not
// the one holding the tag, decodes the file's base64 from it into the file's own buffer, and frees
// it. A key given only at the end opens the slices then, each freed once opened, so that the file
// grows as the slices go (a buffer's memory is taken as it is written). Nothing of the file leaves
// before the tag of the whole is verified, and a failed opening zero-fills what it had decoded.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { Base64Decoder, base64ToBytes } from '../bytes/base64';
import { freeBuffer, wipeBuffer } from './freeBuffer';
import { GCM_SLICE, GCM_TAG, startSlicedOpening, type SlicedOpening } from './gcmSlices';
import { step } from './marks';
import { openSealedContent } from './sealedContent';

/** The smallest slice buffer made while the content's size is not known. */
const FIRST_ROOM = 64 * 1024;

/**
 * Files up to this size are hashed by script as their bytes are decoded (about 8 ms per MB on the
 * worker's thread, done while the content arrives); larger ones are left to the caller, which
 * hashes with the web view's own hash (it first copies the whole file, which beside the fixed
 * costs of an opening would take a small file's opening past four times its size in memory).
 */
export const HASH_WHILE_OPENING = 16 * 1024 * 1024;

/** An opened file, and its SHA-256 in hex where it was hashed while opened. */
export interface OpenedFile {
  bytes: Uint8Array;
  sha256: string | null;
}

/** Room for the file's bytes decoded from `textBytes` characters of base64. */
const fileRoom = (textBytes: number) => Math.ceil(Math.max(0, textBytes) / 4) * 3;

const sameBytes = (a: Uint8Array, b: Uint8Array) => {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i += 1) diff |= a[i] ^ b[i];
  return diff === 0;
};

/** An opening of the slices under one key and nonce, into the file's buffer. */
interface Opening {
  key: Uint8Array;
  nonce: string | null;
  /** At most this many sealed bytes: the file's buffer has room for what they hold. */
  bound: number;
  /** The web view's cipher fed slice by slice; null where it is missing (opened whole at the end). */
  sliced: Promise<SlicedOpening | null>;
  file: Uint8Array | null;
  decoder: Base64Decoder | null;
  /** The file's hash so far (of its first `hashed` bytes), for a small file. */
  hash: ReturnType<typeof sha256.create> | null;
  hashed: number;
  /** The run taking ready slices, while one is on. */
  running: Promise<void> | null;
  failed: unknown;
}

export class SealedChunks {
  /** Slices not yet taken by an opening; all but the last are full. */
  private slices: Uint8Array[] = [];
  /** Bytes in the last slice. */
  private filled = 0;
  private total = 0;
  /** Slices an opening has taken (their bytes are gone). */
  private taken = 0;
  /** Whole slices opened and free again, for the next ones to come (fewer buffers made and freed). */
  private spare: Uint8Array[] = [];
  private opening: Opening | null = null;
  private dropped = false;

  /** `bound`: at most this many sealed bytes will come (0 when not known). */
  constructor(
    private readonly bound: number,
    private readonly slice = GCM_SLICE,
  ) {}

  /** The sealed bytes written so far. */
  get length(): number {
    return this.total;
  }

  /** Whether an opening has taken slices: the sealed bytes can no longer be given back whole. */
  get started(): boolean {
    return this.taken > 0;
  }

  write(bytes: Uint8Array): void {
    if (this.dropped) return;
    let at = 0;
    while (at < bytes.length) {
      let last = this.slices[this.slices.length - 1];
      if (!last || (this.filled === last.length && last.length === this.slice)) {
        const room = this.firstRoom();
        last = (room === this.slice && this.spare.pop()) || new Uint8Array(room);
        this.slices.push(last);
        this.filled = 0;
      } else if (this.filled === last.length) {
        // A slice made smaller than whole, for a content smaller than expected: it grows.
        const grown = new Uint8Array(Math.min(this.slice, last.length * 2));
        grown.set(last);
        freeBuffer(last);
        this.slices[this.slices.length - 1] = last = grown;
      }
      const n = Math.min(last.length - this.filled, bytes.length - at);
      last.set(bytes.subarray(at, at + n), this.filled);
      this.filled += n;
      this.total += n;
      at += n;
    }
    this.pump();
  }

  /** The size of a new slice: whole, or what is left of the bound when less (it grows if more comes). */
  private firstRoom(): number {
    const left = this.bound > 0 ? this.bound - this.total : 0;
    return Math.min(this.slice, Math.max(FIRST_ROOM, left));
  }

  /** The sealed bytes in one buffer, for the core's decryption; fails once an opening took slices. */
  whole(): Uint8Array {
    if (this.dropped) throw new Error('The sealed content was dropped');
    if (this.taken) throw new Error('The sealed content was opened');
    return this.rest();
  }

  /** The bytes no opening has taken yet, in one buffer. */
  private rest(): Uint8Array {
    const out = new Uint8Array(this.total - this.taken * this.slice);
    let at = 0;
    for (const slice of this.slices) {
      const n = Math.min(slice.length, out.length - at);
      out.set(slice.subarray(0, n), at);
      at += n;
    }
    return out;
  }

  /**
   * Starts the opening with the file's key (a copy is kept, zero-filled at the end) while the
   * content still arrives; false, with nothing kept, where it cannot start here (one started
   * before, no nonce before the content, the content's size not known, or the content dropped).
   */
  openAhead(key: Uint8Array, nonce: string | null): boolean {
    if (this.opening || this.dropped || !nonce || this.bound <= GCM_TAG) return false;
    this.opening = this.startOpening(key, nonce, this.bound);
    step('key');
    this.pump();
    return true;
  }

  private startOpening(key: Uint8Array, nonce: string | null, bound: number): Opening {
    let nonceBytes: Uint8Array;
    try {
      nonceBytes = base64ToBytes(nonce);
    } catch {
      nonceBytes = new Uint8Array(0);
    }
    const opening: Opening = { key: key.slice(), nonce, bound, sliced: startSlicedOpening(key, nonceBytes), file: null, decoder: null, hash: null, hashed: 0, running: null, failed: null };
    opening.sliced.then(
      (sliced) => {
        if (!sliced || this.opening !== opening) return;
        opening.file = new Uint8Array(fileRoom(bound - GCM_TAG));
        opening.decoder = new Base64Decoder(opening.file);
        if (opening.file.length <= HASH_WHILE_OPENING) opening.hash = sha256.create();
        this.pump();
      },
      () => undefined,
    );
    return opening;
  }

  /** The first slice, taken, once the bytes after it show that the tag is not in it. */
  private ready(): Uint8Array<ArrayBuffer> | null {
    if (!this.readyNow()) return null;
    // Never the last slice: bytes follow it.
    const first = this.slices.shift()!;
    this.taken += 1;
    return first as Uint8Array<ArrayBuffer>;
  }

  /** Starts a run over the ready slices, unless one is on or the opening cannot take them yet. */
  private pump(): void {
    const opening = this.opening;
    if (!opening?.decoder || opening.running || opening.failed) return;
    const first = this.openNext(opening);
    if (first) opening.running = this.run(opening, first);
  }

  /** Hands the next ready slice to the cipher, freed once opened; null when none is ready. */
  private openNext(opening: Opening): Promise<Uint8Array> | null {
    const slice = this.ready();
    if (!slice) return null;
    // The web view's cipher may read the slice after the call returns (its additional data).
    return opening.sliced.then((sliced) => sliced!.next(slice)).finally(() => this.release(slice));
  }

  /** Keeps an opened slice's buffer for the next slice (two at most), or frees it. */
  private release(slice: Uint8Array): void {
    if (!this.dropped && this.spare.length < 2) this.spare.push(slice);
    else freeBuffer(slice);
  }

  /** Takes opened slices in order, the next one asked for while each is decoded. */
  private async run(opening: Opening, first: Promise<Uint8Array>): Promise<void> {
    let next: Promise<Uint8Array> | null = first;
    try {
      while (next) {
        const opened: Uint8Array = await next;
        next = null;
        // Dropped while the slice was opened (a wipe, a failed download, a release): nothing more
        // is decoded into the file.
        if (!this.live(opening)) {
          wipeBuffer(opened);
          break;
        }
        next = this.openNext(opening);
        next?.catch(() => undefined); // awaited in the next turn
        try {
          this.decode(opening, opened);
        } finally {
          wipeBuffer(opened);
        }
      }
    } catch (err) {
      opening.failed = err;
      // The slice started meanwhile is wiped when it comes.
      next?.then(wipeBuffer, () => undefined);
    }
    opening.running = null;
  }

  /** Whether `opening` may still write into its file: the content's opening, not dropped. */
  private live(opening: Opening): boolean {
    return this.opening === opening && !this.dropped;
  }

  /** Decodes opened base64 into the file, hashing the bytes it adds. */
  private decode(opening: Opening, opened: Uint8Array): void {
    const decoder = opening.decoder!;
    decoder.push(opened);
    // The last two bytes may still turn out to be the "=" fill's, cut off at the end.
    this.hashUpTo(opening, decoder.written - 2);
  }

  private hashUpTo(opening: Opening, end: number): void {
    if (!opening.hash || end <= opening.hashed) return;
    opening.hash.update(opening.file!.subarray(opening.hashed, end));
    opening.hashed = end;
  }

  /**
   * The file, once every sealed byte is in: opened with `key` and `nonce`, by the opening started
   * ahead (which must have had the same ones) or by one started now. The file is the start of a
   * buffer of its own; on any failure nothing of it is left and the error is the cipher
   * library's (a tag that does not match) or says why.
   */
  async open(key: Uint8Array, nonce: string | null): Promise<OpenedFile> {
    if (this.dropped) throw new Error('The sealed content was dropped');
    let opening = this.opening;
    if (opening && (!sameBytes(opening.key, key) || opening.nonce !== nonce)) {
      this.drop();
      throw new Error('The content was opened ahead under another key');
    }
    opening ??= this.opening = this.startOpening(key, nonce, this.total);
    try {
      const sliced = await opening.sliced;
      // Where the web view's cipher is missing or refuses the key or the nonce: whole, as the page does.
      if (!sliced) return { bytes: await this.openWhole(key, opening.nonce), sha256: null };
      // More came than the file's buffer was made for.
      if (this.total > opening.bound) throw new Error('The sealed content is longer than announced');
      // The decoder was made as the opening started (the callback before this one).
      const decoder = opening.decoder;
      if (!decoder) throw new Error('The opening did not start');
      while (opening.running || this.readyNow()) {
        this.pump();
        if (opening.running) await opening.running;
        if (opening.failed) throw opening.failed;
      }
      if (opening.failed) throw opening.failed;
      const rest = this.rest();
      try {
        // A content shorter than a tag fails in verify, with the library's error.
        const text = Math.max(0, rest.length - GCM_TAG);
        if (text > 0) {
          const opened = await sliced.next(rest.subarray(0, text) as Uint8Array<ArrayBuffer>);
          try {
            if (!this.live(opening)) throw new Error('The sealed content was dropped');
            this.decode(opening, opened);
          } finally {
            wipeBuffer(opened);
          }
        }
        sliced.verify(rest.subarray(text));
      } finally {
        freeBuffer(rest);
      }
      const length = decoder.finish();
      this.hashUpTo(opening, length);
      const file = opening.file!;
      file.fill(0, length);
      opening.file = null;
      step('opened');
      step('content-decoded');
      return { bytes: file.subarray(0, length), sha256: opening.hash && bytesToHex(opening.hash.digest()) };
    } finally {
      this.drop();
    }
  }

  /** Whether a slice is ready to be taken (without taking it). */
  private readyNow(): boolean {
    const first = this.slices[0];
    return !!first && first.length === this.slice && this.total - this.taken * this.slice >= this.slice + GCM_TAG;
  }

  /** Without the web view's cipher: the whole content in one buffer, opened as the page opens one. */
  private async openWhole(key: Uint8Array, nonce: string | null): Promise<Uint8Array> {
    const sealed = this.whole();
    this.drop();
    return openSealedContent(key, nonce, sealed);
  }

  /** Frees every slice and the file's buffer (zero-filled), and zero-fills the kept key. */
  drop(): void {
    this.dropped = true;
    for (const slice of [...this.slices, ...this.spare]) freeBuffer(slice);
    this.slices = [];
    this.spare = [];
    const opening = this.opening;
    if (opening) {
      opening.key.fill(0);
      opening.hash?.destroy();
      opening.hash = null;
      const file = opening.file;
      if (file) {
        wipeBuffer(file);
        opening.file = null;
        // A slice being decoded writes nothing once it sees the drop; the file is zero-filled
        // again once it has stopped, whatever the engine left of a buffer freed now.
        opening.running?.then(() => file.fill(0));
      }
    }
  }
}
