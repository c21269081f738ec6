// The page's base64 codec, below every folder that reads or writes bytes as text (the crypto
// formats, the native bridge, the requests to the core). Writing is strict (standard base64 with
// "=" fill); reading is tolerant of whatever the core, the native side or a data URL hands us.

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
