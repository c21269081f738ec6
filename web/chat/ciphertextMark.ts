// What the chat keeps of a decrypted message's ciphertext: its length and SHA-256, enough to
// see that the ciphertext changed (an edit by its sender) without holding it for the session.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import type { MeshMessage } from '../api/mesh';
import { str } from '../ui/format';

// A poll that brings the same message keeps its object, so each ciphertext is hashed once.
const marks = new WeakMap<MeshMessage, string>();
const encoder = new TextEncoder();

/** The mark of a message's current ciphertext: "length:hash" (the empty text has one too). */
export function ciphertextMark(m: MeshMessage): string {
  const known = marks.get(m);
  if (known !== undefined) return known;
  const text = str(m.ciphertext);
  const mark = `${text.length}:${bytesToHex(sha256(encoder.encode(text)))}`;
  marks.set(m, mark);
  return mark;
}
