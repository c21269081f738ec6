// How large a reply of the core may be, by what it brings: a broken or hostile core must not make
// the page hold more than the largest real reply of its kind (coreAdapter.ts cuts a reply at its
// bound while it streams). Most replies are small JSON records and lists (SMALL_REPLY_BYTES, the
// client's default); the others carry a file or a voice message inside.

import { SMALL_REPLY_BYTES } from '../sender/sender';

export { SMALL_REPLY_BYTES };

/** The largest document the vault uploads and the largest file the chat sends (200 MiB). */
export const LARGEST_FILE_BYTES = 209_715_200;
/** The largest voice message the chat sends (its audio). */
export const LARGEST_VOICE_BYTES = 2 * 1024 * 1024;

const base64Length = (bytes: number) => 4 * Math.ceil(bytes / 3);
/** Room for everything around a sealed content: keys, signatures, metadata, the JSON itself. */
const RECORD_ROOM = 1024 * 1024;

/**
 * A message that carries `fileBytes` of file: the file travels as base64 inside the JSON plain
 * text (with 64 KiB for its other fields), which is sealed (16-byte tag) and base64-encoded again.
 */
function messageBytes(fileBytes: number): number {
  return base64Length(base64Length(fileBytes) + 64 * 1024 + 16) + RECORD_ROOM;
}

/** The reply of one message with its attachment's ciphertext. */
export const ATTACHMENT_MESSAGE_REPLY_BYTES = messageBytes(LARGEST_FILE_BYTES);

/** A page of `limit` messages, each of which may be a voice message with its ciphertext. */
export function messagePageReplyBytes(limit: number): number {
  return SMALL_REPLY_BYTES + Math.max(1, limit) * messageBytes(LARGEST_VOICE_BYTES);
}

/**
 * A document's envelope: its content is the base64 of the sealed base64 text of the file, plus the
 * key blocks and metadata. Without a listed size (none, or 0, which a list gives for a size it
 * does not know), or with a size past the largest upload, the largest document's.
 */
export function envelopeReplyBytes(documentBytes?: number): number {
  const known = typeof documentBytes === 'number' && Number.isFinite(documentBytes) && documentBytes > 0;
  const size = known ? Math.min(documentBytes, LARGEST_FILE_BYTES) : LARGEST_FILE_BYTES;
  return base64Length(base64Length(size) + 16) + RECORD_ROOM;
}

/**
 * The core's decryption of an envelope whose content's text (the base64 of the sealed base64 of
 * the file) is `contentChars` long: the reply's `text` is the file's base64, shorter than that.
 */
export function decryptedTextReplyBytes(contentChars: number): number {
  return Math.ceil((Math.max(0, contentChars) * 3) / 4) + RECORD_ROOM;
}
