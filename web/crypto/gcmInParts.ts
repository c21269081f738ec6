// AES-GCM opened while the sealed bytes still arrive. AES-GCM is AES-CTR from the counter block
// after the nonce's (nonce || 2), plus a tag: GHASH over the ciphertext with the key H = AES(0),
// masked with AES(nonce || 1). The web view's crypto.subtle does both, only not in parts. So each
// stretch of whole blocks, as soon as it is in, is deciphered by its AES-CTR, and its GHASH is
// had from an AES-GCM sealing of nothing with the stretch as associated data (whose tag is
// (G·H ⊕ [bits | 0]·H) ⊕ AES(nonce || 1), G the stretch's GHASH before its lengths block). At the
// end the stretches' GHASHes are chained (GHASH is linear: each one times H to the power of the
// blocks after it) and the tag is checked; no large buffer is read again then. No deciphered byte
// leaves before the tag matched; a mismatch wipes them.

import { ghash } from '@noble/ciphers/_polyval.js';
import { plain, platformSubtle } from './aesGcm';

const TAG = 16;
const BLOCK = 16;

type Subtle = NonNullable<ReturnType<typeof platformSubtle>>;

/** a · b in GHASH's field (GHASH of the one block a under the key b). */
const mul = (a: Uint8Array, b: Uint8Array) => ghash(a, b);

function xor(...blocks: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(16);
  for (const b of blocks) for (let i = 0; i < 16; i += 1) out[i] ^= b[i];
  return out;
}

/** The lengths block of GHASH: [a bits | c bits], each 64 bits. */
function lengths(aBytes: number, cBytes: number): Uint8Array {
  const out = new Uint8Array(16);
  const view = new DataView(out.buffer);
  view.setBigUint64(0, BigInt(aBytes) * 8n);
  view.setBigUint64(8, BigInt(cBytes) * 8n);
  return out;
}

/** The AES-CTR counter block for the block at `offset` of the ciphertext. */
function counterAt(nonce: Uint8Array, offset: number): Uint8Array<ArrayBuffer> {
  const counter = new Uint8Array(16);
  counter.set(nonce);
  new DataView(counter.buffer).setUint32(12, (2 + offset / BLOCK) >>> 0);
  return counter;
}

/** A stretch handed over: its length and its masked GHASH (see the head of this file). */
interface Stretch {
  bytes: number;
  sealed: Promise<ArrayBuffer>;
}

export class GcmInParts {
  /** The deciphered bytes, at their places (the tag's 16 bytes are not deciphered). */
  private opened: Uint8Array;
  /** Bytes of the ciphertext handed to AES-CTR so far. */
  private started = 0;
  private readonly pending: Array<Promise<void>> = [];
  private readonly stretches: Stretch[] = [];
  private wiped = false;

  private constructor(
    private readonly subtle: Subtle,
    private readonly ctr: CryptoKey,
    private readonly gcm: CryptoKey,
    private readonly nonce: Uint8Array<ArrayBuffer>,
    /** H, then AES(nonce || 1). */
    private readonly masks: Promise<Uint8Array>,
    expectedBytes: number,
  ) {
    this.opened = new Uint8Array(Math.max(0, expectedBytes - TAG));
  }

  /**
   * An opening under `key` and `nonce` (AES-256, 12 bytes) of about `expectedBytes` sealed bytes;
   * null where the web view has no AES-CTR and AES-GCM of its own.
   */
  static async start(key: Uint8Array, nonce: Uint8Array, expectedBytes: number): Promise<GcmInParts | null> {
    const subtle = platformSubtle();
    if (!subtle || key.length !== 32 || nonce.length !== 12) return null;
    try {
      const raw = key.slice();
      const [ctr, gcm] = await Promise.all([
        subtle.importKey('raw', raw, { name: 'AES-CTR' }, false, ['encrypt', 'decrypt']),
        subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt']),
      ]);
      raw.fill(0);
      const iv = Uint8Array.from(nonce);
      // AES(0) and AES(nonce || 1), each the keystream of one block from its counter.
      const j0 = new Uint8Array(16);
      j0.set(iv);
      j0[15] = 1;
      const block = (counter: Uint8Array<ArrayBuffer>) => subtle.encrypt({ name: 'AES-CTR', counter, length: 32 }, ctr, new Uint8Array(16));
      const masks = Promise.all([block(new Uint8Array(16)), block(j0)]).then(([h, mask]) => {
        const out = new Uint8Array(32);
        out.set(new Uint8Array(h));
        out.set(new Uint8Array(mask), 16);
        return out;
      });
      masks.catch(() => undefined); // awaited in finish
      return new GcmInParts(subtle, ctr, gcm, iv, masks, expectedBytes);
    } catch {
      return null;
    }
  }

  /** Deciphers and hashes `sealed[started, end)` (`end` a whole block's end, or the ciphertext's end). */
  private take(sealed: Uint8Array, end: number): void {
    const from = this.started;
    if (end <= from) return;
    this.started = end;
    if (this.opened.length < end) {
      const grown = new Uint8Array(Math.max(end, this.opened.length * 2));
      grown.set(this.opened);
      this.opened.fill(0);
      this.opened = grown;
    }
    // crypto.subtle takes its copy of the bytes now; the result lands at its place.
    const stretch = plain(sealed.subarray(from, end));
    const part = this.subtle
      .decrypt({ name: 'AES-CTR', counter: counterAt(this.nonce, from), length: 32 }, this.ctr, stretch)
      .then((out) => {
        const bytes = new Uint8Array(out);
        if (!this.wiped) this.opened.set(bytes, from);
        bytes.fill(0);
      });
    const hashed = this.subtle.encrypt({ name: 'AES-GCM', iv: this.nonce, additionalData: stretch, tagLength: 128 }, this.gcm, new Uint8Array(0));
    for (const p of [part, hashed]) p.catch(() => undefined); // awaited in finish
    this.pending.push(part);
    this.stretches.push({ bytes: end - from, sealed: hashed });
  }

  /** Takes the sealed bytes that came so far (all of them, from the start): whole blocks but the last 16 bytes. */
  advance(sealed: Uint8Array): void {
    if (this.wiped) return;
    this.take(sealed, Math.floor(Math.max(0, sealed.length - TAG) / BLOCK) * BLOCK);
  }

  /** The tag of everything taken: the stretches' GHASHes chained, with the lengths block, masked. */
  private async tag(total: number): Promise<Uint8Array> {
    const masks = await this.masks;
    const h = masks.subarray(0, 16);
    const mask = masks.subarray(16);
    const powers = new Map<number, Uint8Array>();
    /** H to the power `n` (n ≥ 1). */
    const power = (n: number): Uint8Array => {
      let p = powers.get(n);
      if (p) return p;
      let result: Uint8Array | null = null;
      let base = h;
      for (let k = n; k > 0; k = Math.floor(k / 2)) {
        if (k % 2) result = result ? mul(result, base) : base;
        if (k > 1) base = mul(base, base);
      }
      powers.set(n, (p = result!));
      return p;
    };
    let chained: Uint8Array = new Uint8Array(16);
    for (const { bytes, sealed } of this.stretches) {
      // G·H of this stretch, and the chain so far moved past its blocks.
      const gh = xor(new Uint8Array(await sealed), mask, mul(lengths(bytes, 0), h));
      chained = xor(mul(chained, power(Math.ceil(bytes / BLOCK))), gh);
    }
    const tag = xor(chained, mul(lengths(0, total), h), mask);
    masks.fill(0);
    return tag;
  }

  /**
   * The opened bytes of the whole `sealed` (the same bytes advance saw, now complete), or null
   * when the tag does not match (the deciphered bytes are wiped then) or the web view failed.
   */
  async finish(sealed: Uint8Array): Promise<Uint8Array | null> {
    if (this.wiped || sealed.length < TAG) return this.fail();
    const end = sealed.length - TAG;
    try {
      this.take(sealed, end);
      const [tag] = await Promise.all([this.tag(end), Promise.all(this.pending)]);
      let differ = 0;
      for (let i = 0; i < TAG; i += 1) differ |= tag[i] ^ sealed[end + i];
      if (differ !== 0 || this.wiped) return this.fail();
      // A view, not a copy: the buffer may be longer than the guessed size needed.
      const opened = this.opened.subarray(0, end);
      this.opened = new Uint8Array(0);
      return opened;
    } catch {
      return this.fail();
    }
  }

  private fail(): null {
    this.wipe();
    return null;
  }

  /** Zero-fills every deciphered byte; nothing is deciphered after this. */
  wipe(): void {
    this.wiped = true;
    this.opened.fill(0);
  }
}
