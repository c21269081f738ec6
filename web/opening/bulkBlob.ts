// An in-memory object of a large decrypted file, built in parts with a turn of the page's event
// loop between them: the web view copies the bytes of each part, and copying a whole document of
// up to 200 MB at once would hold the window for as long.

import { nextTurn } from '../turns/nextTurn';

const PART = 2 * 1024 * 1024;

export async function blobInParts(bytes: Uint8Array, type: string): Promise<Blob> {
  if (bytes.length <= PART) return new Blob([bytes as BlobPart], { type });
  const parts: Blob[] = [];
  for (let from = 0; from < bytes.length; from += PART) {
    parts.push(new Blob([bytes.subarray(from, from + PART) as BlobPart]));
    await nextTurn();
  }
  return new Blob(parts, { type });
}
