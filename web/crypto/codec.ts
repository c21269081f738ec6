// Byte codec, file-name cleaning, file-type detection and random bytes used across the page.
// Writing is strict (standard base64 with "=" fill); reading is tolerant of whatever the core,
// the native side or a data URL hands us.

const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const BASE64_VALUES: Int16Array = (() => {
  const table = new Int16Array(128).fill(-1);
  for (let i = 0; i < BASE64_ALPHABET.length; i += 1) table[BASE64_ALPHABET.charCodeAt(i)] = i;
  table['='.charCodeAt(0)] = 0; // an "=" inside the text decodes as zero bits
  return table;
})();

const BASE64_CODES = Uint8Array.from(BASE64_ALPHABET, (c) => c.charCodeAt(0));
const ASCII = new TextDecoder();

// 8,192 groups of three bytes: every chunk but the last encodes without fill.
const ENCODE_CHUNK = 24_576;

function encodeChunk(bytes: Uint8Array, out: Uint8Array): string {
  const whole = bytes.length - (bytes.length % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = BASE64_CODES[group >>> 18];
    out[o++] = BASE64_CODES[(group >>> 12) & 63];
    out[o++] = BASE64_CODES[(group >>> 6) & 63];
    out[o++] = BASE64_CODES[group & 63];
  }
  const rest = bytes.length - whole;
  if (rest > 0) {
    const group = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0);
    out[o++] = BASE64_CODES[group >>> 18];
    out[o++] = BASE64_CODES[(group >>> 12) & 63];
    out[o++] = rest === 2 ? BASE64_CODES[(group >>> 6) & 63] : 61;
    out[o++] = 61;
  }
  return ASCII.decode(out.subarray(0, o));
}

export function bytesToBase64(bytes: Uint8Array): string {
  if (bytes.length === 0) return '';
  const out = new Uint8Array((ENCODE_CHUNK / 3) * 4);
  const parts: string[] = [];
  for (let start = 0; start < bytes.length; start += ENCODE_CHUNK) {
    parts.push(encodeChunk(bytes.subarray(start, Math.min(start + ENCODE_CHUNK, bytes.length)), out));
  }
  return parts.join('');
}

/** A value that is not a text (a peer's or the core's malformed field) reads as absent. */
export function normalizeBase64(text: unknown): string {
  if (typeof text !== 'string' || text.length === 0) return '';
  let value = text;
  if (value.startsWith('data:')) value = value.slice(value.indexOf(',') + 1);
  if (/[^A-Za-z0-9+/=]/.test(value)) value = value.replace(/[^A-Za-z0-9+/=]/g, '');
  const rest = value.length % 4;
  if (rest === 2) value += '==';
  else if (rest === 3) value += '=';
  return value;
}

export function base64ToBytes(text: unknown): Uint8Array {
  const value = normalizeBase64(text);
  if (value.length === 0) return new Uint8Array(0);
  let fill = 0;
  if (value.endsWith('==')) fill = 2;
  else if (value.endsWith('=')) fill = 1;
  const size = Math.max(0, Math.floor((value.length * 3) / 4) - fill);
  const out = new Uint8Array(size);
  let o = 0;
  for (let i = 0; i < value.length && o < size; i += 4) {
    let group = 0;
    for (let j = 0; j < 4; j += 1) {
      const code = i + j < value.length ? value.charCodeAt(i + j) : 61;
      group = (group << 6) | BASE64_VALUES[code];
    }
    out[o++] = (group >>> 16) & 0xff;
    if (o < size) out[o++] = (group >>> 8) & 0xff;
    if (o < size) out[o++] = group & 0xff;
  }
  return out;
}

const PERCENT_20 = /%20/gi;
const ESCAPE_RUN = /(?:%[0-9A-Fa-f]{2})+/g;
// C0 controls, DEL, and the bidirectional marks that could make "txt.exe" read as "exe.txt".
const UNSAFE_CHARS = /[\u0000-\u001f\u007f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function percentDecode(name: string): string {
  let value = name;
  for (let pass = 0; pass < 2 && value.includes('%'); pass += 1) {
    try {
      const decoded = decodeURIComponent(value);
      if (decoded === value) break;
      value = decoded;
    } catch {
      const runsDecoded = value.replace(ESCAPE_RUN, (run) => {
        try {
          return decodeURIComponent(run);
        } catch {
          return run.replace(PERCENT_20, ' ');
        }
      });
      value = runsDecoded.replace(PERCENT_20, ' ');
      if (value === runsDecoded) break;
    }
  }
  return value;
}

export function sanitizeFilename(input: unknown): string {
  if (typeof input !== 'string' || input.length === 0) return 'document';
  let name = input.trim();
  if (name.length === 0) return 'document';
  name = name.replace(/^file:\/{2,}/i, '');
  name = percentDecode(name).replace(PERCENT_20, ' ');
  const parts = name.split(/[/\\]/).filter((part) => part.length > 0);
  if (parts.length > 0) name = parts[parts.length - 1];
  name = name.replace(UNSAFE_CHARS, '').trim();
  return name.length > 0 ? name : 'document';
}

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

// getRandomValues fills at most 65,536 bytes per call.
const RANDOM_CHUNK = 65_536;

export function randomBytes(count: number): Uint8Array {
  const out = new Uint8Array(count);
  for (let start = 0; start < count; start += RANDOM_CHUNK) {
    globalThis.crypto.getRandomValues(out.subarray(start, Math.min(start + RANDOM_CHUNK, count)));
  }
  return out;
}
