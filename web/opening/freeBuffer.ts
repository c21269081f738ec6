// Giving the memory of a large buffer back at once. A buffer nothing refers to any more is freed
// only when the script's collector sweeps it, which in the web view (a crypto worker above all)
// can be long after: the pieces of a download and the slices of an opening, a document's size each
// in all, would pile up meanwhile. Detaching a buffer (ArrayBuffer.prototype.transfer to no
// length) frees it now and leaves every view of it empty; where the platform cannot, the
// collector still frees it later.

type Detachable = ArrayBuffer & { transfer?: (length?: number) => ArrayBuffer };

/**
 * Frees the buffer under `bytes` now: when `bytes` spans all of it, or when `whole` says that the
 * caller owns the whole buffer (no other view of it is still in use).
 */
export function freeBuffer(bytes: Uint8Array, whole = false): void {
  const buffer = bytes.buffer as Detachable;
  if (!(buffer instanceof ArrayBuffer) || typeof buffer.transfer !== 'function') return;
  if (!whole && (bytes.byteOffset !== 0 || bytes.byteLength !== buffer.byteLength)) return;
  try {
    buffer.transfer(0);
  } catch {
    // Already detached, or a buffer that cannot be (WebAssembly memory).
  }
}

/** Zero-fills `bytes` (where they can still be written) and frees their buffer as freeBuffer does. */
export function wipeBuffer(bytes: Uint8Array, whole = false): void {
  try {
    bytes.fill(0);
  } catch {
    // Detached or read-only.
  }
  freeBuffer(bytes, whole);
}

/**
 * From this size on a file is large: a crypto worker downloads and opens its document, and once
 * it is opened, and once it is wiped, the web view is told to give freed memory back.
 */
export const LARGE_FILE_BYTES = 1024 * 1024;
