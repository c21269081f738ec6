// The file's key of an envelope unwrapped while the envelope's content still arrives: the key
// blocks come before the content (see readHead), so the unwrapping (ML-KEM and the key's
// AES-GCM) need not wait for the whole body. A copy goes back to the crypto worker that downloads
// the envelope, which opens the content with it as it comes (sealedChunks.ts). The key is used
// only for an envelope whose key blocks turn out the same once it is read whole, by the service
// that unwrapped it, and once; any other end zero-fills it (and the worker refuses an opening
// under another key than the copy it had).

/** The fields of an envelope that carry its key blocks (their meaning is the crypto service's). */
export type KeyBlocks = { key_encapsulation?: unknown; recipients?: unknown };

const blocksText = (keys: KeyBlocks) => JSON.stringify([keys.key_encapsulation ?? null, keys.recipients ?? null]);

export class EarlyKey {
  private key: Promise<Uint8Array | null> | null;
  private readonly blocks: string;

  /** Starts `unwrap` for `keys`; the key is listed in `live` (for the full wipe) until taken or wiped. */
  constructor(
    private readonly owner: object,
    keys: KeyBlocks,
    unwrap: () => Promise<Uint8Array | null>,
    private readonly live: Set<{ wipe(): void }>,
  ) {
    this.blocks = blocksText(keys);
    this.key = unwrap().catch(() => null);
    live.add(this);
  }

  /**
   * The key (null where none of the blocks opened) for `owner`'s opening of `envelope`; null when
   * the key is not for it, or was taken or wiped before: the key is then zero-filled.
   */
  take(owner: object | null, envelope: KeyBlocks | null): Promise<Uint8Array | null> | null {
    const key = this.key;
    this.key = null;
    this.live.delete(this);
    if (!key) return null;
    if (owner === this.owner && envelope && blocksText(envelope) === this.blocks) return key;
    void key.then((k) => k?.fill(0));
    return null;
  }

  /** A copy of the key once unwrapped (null where none opened, or once taken or wiped). */
  copy(): Promise<Uint8Array | null> {
    const key = this.key;
    return key ? key.then((k) => (k && this.key === key ? k.slice() : null)) : Promise.resolve(null);
  }

  wipe(): void {
    this.take(null, null);
  }
}
