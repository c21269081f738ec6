/** The largest file the page sends as a chat attachment (200 MiB; a file of exactly this size is sent). */
export const MAX_ATTACHMENT_BYTES = 209_715_200;

const base64Length = (bytes: number) => 4 * Math.ceil(bytes / 3);

/**
 * Room for the message that carries the largest attachment: the file travels as base64 inside the
 * JSON plain text, which is encrypted (16-byte tag) and base64-encoded again as `ciphertext`.
 * 64 KiB of plain text cover the record's other fields, 1 MiB the keys, signature and metadata.
 */
export const MAX_BODY_BYTES = base64Length(base64Length(MAX_ATTACHMENT_BYTES) + 64 * 1024 + 16) + 1024 * 1024;

/**
 * Room for a dictation request: a recording stops after 60 s (a little later at most), as a
 * 12,000 Hz 16-bit mono WAV of about 1.44 MB, which base64 makes about 1.92 MB inside the JSON
 * body. 3 MiB leaves a wide margin; a larger body is refused before it is read.
 */
export const DICTATION_MAX_BODY_BYTES = 3 * 1024 * 1024;
