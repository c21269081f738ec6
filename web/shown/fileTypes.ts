// A file's type, from its first bytes, its name and the type it was given, in that order.

function hasBytes(bytes: Uint8Array, offset: number, signature: readonly number[]): boolean {
  if (bytes.length < offset + signature.length) return false;
  return signature.every((value, i) => bytes[offset + i] === value);
}

const HEAD_SIGNATURES: ReadonlyArray<readonly [readonly number[], string | null]> = [
  [[0x89, 0x50, 0x4e, 0x47], 'image/png'],
  [[0xff, 0xd8, 0xff], 'image/jpeg'],
  [[0x47, 0x49, 0x46, 0x38], 'image/gif'],
  [[0x25, 0x50, 0x44, 0x46], 'application/pdf'],
  [[0x4f, 0x67, 0x67, 0x53], 'audio/ogg'],
  [[0x1a, 0x45, 0xdf, 0xa3], null], // Matroska/WebM: keeps a given audio type
  [[0x49, 0x44, 0x33], 'audio/mpeg'],
];

const EXTENSION_TYPES: ReadonlyArray<readonly [readonly string[], string]> = [
  [['.pdf'], 'application/pdf'],
  [['.png'], 'image/png'],
  [['.jpg', '.jpeg'], 'image/jpeg'],
  [['.wav'], 'audio/wav'],
  [['.m4a', '.aac'], 'audio/mp4'],
  [['.webm'], 'audio/webm'],
  [['.ogg', '.opus'], 'audio/ogg'],
  [['.mp3'], 'audio/mpeg'],
  [['.txt', '.md', '.json', '.csv'], 'text/plain'],
];

/** A MIME type's essence: lower case, without parameters or surrounding blanks. */
export const mimeEssence = (mimeType: unknown): string => String(mimeType ?? '').toLowerCase().split(';')[0].trim();

export function sniffMimeType(
  bytes: Uint8Array,
  givenType?: unknown,
  filename?: unknown,
): string {
  // A given type or name that is not a text counts as absent.
  const given = typeof givenType === 'string' ? givenType : '';
  const givenAudio = given.startsWith('audio/');
  const name = typeof filename === 'string' ? filename.toLowerCase() : '';
  const nameEnds = (suffixes: readonly string[]) => suffixes.some((s) => name.endsWith(s));

  if (bytes.length >= 12) {
    if (hasBytes(bytes, 0, [0x52, 0x49, 0x46, 0x46]) && hasBytes(bytes, 8, [0x57, 0x41, 0x56, 0x45])) {
      return 'audio/wav';
    }
    if (hasBytes(bytes, 4, [0x66, 0x74, 0x79, 0x70])) {
      if (givenAudio) return given;
      if (nameEnds(['.m4a', '.aac'])) return 'audio/mp4';
    }
  }
  if (bytes.length >= 4) {
    for (const [signature, type] of HEAD_SIGNATURES) {
      if (hasBytes(bytes, 0, signature)) return type ?? (givenAudio ? given : 'audio/webm');
    }
  }
  for (const [suffixes, type] of EXTENSION_TYPES) {
    if (nameEnds(suffixes)) return type;
  }
  return given.length > 0 ? given : 'application/octet-stream';
}
