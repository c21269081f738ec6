// The one call key an overlay holds. The derive on mounting, the answer and the media loop may
// each bring one; the first usable key wins, later ones are wiped at once, and every end path
// wipes the held key. A key of the wrong length or all zero is refused: no fingerprint is shown
// for it and no frame is ever sealed with it.

import { callFingerprint, isUsableCallKey } from '../crypto/pqcCrypto';

export class CallKeyHolder {
  private held: Uint8Array | null = null;
  private closed = false;

  /**
   * @param release zero-fills a key and drops it from the crypto service's list.
   * @param onFingerprint shows the fingerprint of a key that was taken.
   */
  constructor(
    private readonly release: (key: Uint8Array) => void,
    private readonly onFingerprint: (fingerprint: string) => void,
  ) {}

  get key(): Uint8Array | null {
    return this.held && isUsableCallKey(this.held) ? this.held : null;
  }

  /** Offers a key; answers whether a usable key is held afterwards. */
  offer(key: Uint8Array | null | undefined): boolean {
    // A held key that was wiped elsewhere (the lock's full wipe) no longer counts.
    if (this.held && !isUsableCallKey(this.held)) this.held = null;
    if (!key) return this.key !== null;
    if (this.closed || this.held || !isUsableCallKey(key)) {
      if (key !== this.held) this.release(key);
      return !this.closed && this.key !== null;
    }
    this.held = key;
    this.onFingerprint(callFingerprint(key));
    return true;
  }

  /** Wipes and forgets the held key; a later offer may bring a new one. */
  clear(): void {
    const key = this.held;
    this.held = null;
    if (key) this.release(key);
  }

  /** The overlay went away: the held key is wiped, and any key that arrives later too. */
  close(): void {
    this.closed = true;
    this.clear();
  }

  /** The overlay holds a call again (its id changed, or React mounted it anew). */
  reopen(): void {
    this.closed = false;
  }
}
