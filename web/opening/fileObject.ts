// The in-memory object of a decrypted file (and its URL), made only when something needs it: the
// preview of an image, a PDF or audio, an export, a voice message's playback. Making it copies the
// bytes into the web view's store of objects (about 70 ms for 10 MB, near a second for 100 MB),
// which an opening that shows only the file's name and hash would otherwise wait for.

import { blobInParts } from './bulkBlob';
import { wipeBuffer } from './freeBuffer';

export const FILE_WIPED = 'The decrypted file was wiped';

/**
 * Wipes a decrypted file's bytes: zero-filled, and their memory given back at once (the buffer is
 * the file's alone: it was decoded into, or moved from a crypto worker), so that the next
 * opening does not find the last one's file still held beside its own.
 */
export function wipeFile(bytes: Uint8Array): void {
  wipeBuffer(bytes, true);
}

export class FileObject {
  private url: Promise<string> | null = null;
  private made: string | null = null;
  private revoked = false;

  constructor(
    private readonly bytes: Uint8Array,
    private readonly type: string,
  ) {}

  /** The object's URL, made on the first call; fails once the file is wiped. */
  objectUrl(): Promise<string> {
    if (this.revoked) return Promise.reject(new Error(FILE_WIPED));
    this.url ??= blobInParts(this.bytes, this.type).then((blob) => {
      // Wiped while the object was being made: it gets no URL.
      if (this.revoked) throw new Error(FILE_WIPED);
      this.made = URL.createObjectURL(blob);
      return this.made;
    });
    return this.url;
  }

  /** Revokes the URL (if one was made); no URL is made after this. */
  revoke(): void {
    this.revoked = true;
    if (!this.made) return;
    try {
      URL.revokeObjectURL(this.made);
    } catch {
      // Already gone.
    }
    this.made = null;
  }
}
