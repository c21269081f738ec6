// In a crypto worker that downloads an envelope: the content opened while it arrives, once the
// page has sent the file's key it unwrapped meanwhile (see earlyKey.ts). The sealed bytes are
// deciphered as they are decoded (gcmInParts.ts); the opening counts only when the page's key and
// nonce at the opening are the very ones it was started with, and its tag matches. Anything else
// wipes it, and the content is opened the ordinary way.

import { base64ToBytes } from './codec';
import { GcmInParts } from './gcmInParts';

const same = (a: Uint8Array, b: Uint8Array) => {
  if (a.length !== b.length) return false;
  let differ = 0;
  for (let i = 0; i < a.length; i += 1) differ |= a[i] ^ b[i];
  return differ === 0;
};

export class EarlyOpening {
  private key: Uint8Array | null = null;
  private opening: GcmInParts | null = null;
  /** All of the content decoded so far. */
  private sealed: Uint8Array = new Uint8Array(0);
  private wiped = false;

  /** For a content sealed under `nonce` (the envelope's, as read before its content), about `expectedBytes` long. */
  constructor(
    private readonly nonce: string,
    private readonly expectedBytes: number,
  ) {}

  /** Starts with the page's key (kept here, zero-filled at the end). */
  async start(key: Uint8Array): Promise<void> {
    if (this.wiped || this.key) {
      key.fill(0);
      return;
    }
    this.key = key;
    let nonce: Uint8Array;
    try {
      nonce = base64ToBytes(this.nonce);
    } catch {
      return;
    }
    const opening = await GcmInParts.start(key, nonce, this.expectedBytes);
    if (this.wiped) return opening?.wipe();
    this.opening = opening;
    opening?.advance(this.sealed);
  }

  /** Takes the decoded bytes so far (a view of them). */
  advance(sealed: Uint8Array): void {
    this.sealed = sealed;
    this.opening?.advance(sealed);
  }

  /**
   * The opened bytes of the whole `sealed` for the opening under `key` and `nonce`; null (all
   * wiped) when they are not the ones this started with or the tag did not match.
   */
  async finish(key: Uint8Array, nonce: string | null, sealed: Uint8Array): Promise<Uint8Array | null> {
    const opening = this.opening;
    const match = !!opening && !!this.key && same(key, this.key) && nonce === this.nonce;
    this.opening = null;
    this.key?.fill(0);
    if (!match) {
      opening?.wipe();
      this.wipe();
      return null;
    }
    const opened = await opening!.finish(sealed);
    this.wipe();
    return opened;
  }

  wipe(): void {
    this.wiped = true;
    this.opening?.wipe();
    this.opening = null;
    this.key?.fill(0);
    this.sealed = new Uint8Array(0);
  }
}
