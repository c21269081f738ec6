// The page's base64, below every folder that reads or writes bytes as text (the crypto formats,
// the native bridge, the requests to the core, the opening of large documents). Writing is strict
// (standard base64 with "=" fill). Reading has one set of rules, whatever the road (a small field,
// a document of 200 MB decoded piece by piece, the web view's own decoder): everything but the
// alphabet and "=" is dropped, a "data:" header up to its first comma is skipped (also after a
// byte-order mark; a text with no comma is all text), an "=" inside the text reads as zero bits,
// a missing "=" fill is supplied, and a lone last character adds nothing.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
/** The value of each alphabet character's code; -1 for every other code, "=" included. */
const VALUES = (() => {
  const table = new Int16Array(256).fill(-1);
  for (let i = 0; i < ALPHABET.length; i += 1) table[ALPHABET.charCodeAt(i)] = i;
  return table;
})();
const FILL = 61; // "="
const COMMA = 44;

const BASE64_CODES = Uint8Array.from(ALPHABET, (c) => c.charCodeAt(0));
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

/**
 * Where the base64 of a text starts: past a "data:" header and its first comma (a byte-order mark
 * before the header is allowed); 0 when there is no header, or no comma to end it.
 */
export function base64Start(text: string): number {
  const lead = text.startsWith('\uFEFF') ? 1 : 0;
  return text.startsWith('data:', lead) ? text.indexOf(',') + 1 : 0;
}

/** A value that is not a text (a peer's or the core's malformed field) reads as absent. */
export function normalizeBase64(text: unknown): string {
  if (typeof text !== 'string' || text.length === 0) return '';
  let value = text.slice(base64Start(text));
  if (/[^A-Za-z0-9+/=]/.test(value)) value = value.replace(/[^A-Za-z0-9+/=]/g, '');
  const rest = value.length % 4;
  if (rest === 2) value += '==';
  else if (rest === 3) value += '=';
  return value;
}

/** Decodes a text by the rules above; a value that is not a text reads as absent. */
export function base64ToBytes(text: unknown): Uint8Array {
  if (typeof text !== 'string' || text.length === 0) return new Uint8Array(0);
  const ascii = new TextEncoder().encode(text);
  const decoder = new Base64Decoder(ascii);
  decoder.push(ascii);
  const bytes = ascii.slice(0, decoder.finish());
  // The text's bytes were decoded over: the decoded copy goes (a key's, say).
  ascii.fill(0);
  return bytes;
}

/** The start of a text that may be a data: header: a byte-order mark (UTF-8), then "data:". */
const LEAD = [0xef, 0xbb, 0xbf, 100, 97, 116, 97, 58];
const PLAIN = -1;
const HEADER = -2;

/**
 * Decodes base64 given as ASCII bytes in pieces (`push`), into `out`, which must hold three bytes
 * for every four characters of the whole text; `finish` gives the length of the result. `out`
 * may be the buffer the pieces come from, as long as no piece starts before the bytes already
 * written: a group's characters are read before its bytes are written, and the bytes never get
 * ahead of the characters.
 */
export class Base64Decoder {
  /** Bytes written so far. */
  written = 0;
  /** The bits of the characters of a group not yet complete, and how many they are. */
  private group = 0;
  private held = 0;
  /** Whether the last and the one-before-last characters kept were "=" fill. */
  private lastFill = false;
  private beforeLastFill = false;
  /** Characters of LEAD matched at the start so far; PLAIN once past it, HEADER inside a data: header. */
  private lead = 0;

  constructor(private readonly out: Uint8Array) {}

  push(text: Uint8Array): void {
    const out = this.out;
    const n = text.length;
    let i = this.lead === PLAIN ? 0 : this.skipHeader(text);
    let o = this.written;
    while (i < n) {
      if (this.held === 0) {
        // Whole groups of four alphabet characters: all of a text of the core's.
        const start = i;
        while (i + 4 <= n) {
          const a = VALUES[text[i]];
          const b = VALUES[text[i + 1]];
          const c = VALUES[text[i + 2]];
          const d = VALUES[text[i + 3]];
          if ((a | b | c | d) < 0) break;
          const bits = (a << 18) | (b << 12) | (c << 6) | d;
          out[o] = bits >>> 16;
          out[o + 1] = (bits >>> 8) & 0xff;
          out[o + 2] = bits & 0xff;
          o += 3;
          i += 4;
        }
        if (i > start) this.lastFill = this.beforeLastFill = false;
        if (i === n) break;
      }
      // One character at a time until the group is complete: blanks, other characters, "=".
      const code = text[i];
      i += 1;
      const value = code === FILL ? 0 : VALUES[code];
      if (value < 0) continue;
      this.beforeLastFill = this.lastFill;
      this.lastFill = code === FILL;
      this.group = (this.group << 6) | value;
      this.held += 1;
      if (this.held === 4) {
        out[o] = this.group >>> 16;
        out[o + 1] = (this.group >>> 8) & 0xff;
        out[o + 2] = this.group & 0xff;
        o += 3;
        this.group = 0;
        this.held = 0;
      }
    }
    this.written = o;
  }

  /**
   * Watches the text's start for a data: header; where the piece to decode starts. A header's
   * characters are decoded as text until its comma comes (a text without one is all text), and
   * what they gave is dropped then.
   */
  private skipHeader(text: Uint8Array): number {
    let i = 0;
    while (this.lead >= 0 && i < text.length) {
      const c = text[i++];
      // Without a byte-order mark the header starts at "data:".
      const at = this.lead === 0 && c !== LEAD[0] ? 3 : this.lead;
      this.lead = c !== LEAD[at] ? PLAIN : at + 1 === LEAD.length ? HEADER : at + 1;
    }
    if (this.lead !== HEADER) return 0;
    const comma = text.indexOf(COMMA, i);
    if (comma < 0) return 0;
    this.lead = PLAIN;
    this.written = this.group = this.held = 0;
    this.lastFill = this.beforeLastFill = false;
    return comma + 1;
  }

  /** The end of the text: a last group of two or three characters takes its fill. Returns the length. */
  finish(): number {
    if (this.held >= 2) {
      const bits = this.group << (6 * (4 - this.held));
      this.out[this.written] = bits >>> 16;
      this.out[this.written + 1] = (bits >>> 8) & 0xff;
      this.out[this.written + 2] = bits & 0xff;
      this.written += 3;
      // The text as padded ends in "=", in "==" when two were added or one after a kept "=".
      this.beforeLastFill = this.held === 2 || this.lastFill;
      this.lastFill = true;
      this.held = 0;
    }
    const fill = this.lastFill ? (this.beforeLastFill ? 2 : 1) : 0;
    return Math.max(0, this.written - fill);
  }
}

/**
 * Decodes a slice of plain base64 (whole groups of four alphabet characters, nothing else) into
 * `out`: the same bytes as the rules above, for the texts it takes. The last slice may end in a
 * group of two or three characters, with or without its "=" fill; a slice before it stops before
 * a group with fill. Anything else fails, so that its caller can take the text the ordinary way.
 * How many characters it took and how many bytes it wrote.
 */
export function decodePlainSlice(text: Uint8Array, out: Uint8Array, last: boolean): { read: number; written: number } {
  let end = text.length;
  if (last) while (end > 0 && text[end - 1] === FILL) end -= 1;
  else {
    // A group with fill is decoded with the last slice.
    const fill = text.indexOf(FILL);
    if (fill >= 0) end = fill - (fill % 4);
  }
  const whole = end - (end % 4);
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const a = VALUES[text[i]], b = VALUES[text[i + 1]], c = VALUES[text[i + 2]], d = VALUES[text[i + 3]];
    if ((a | b | c | d) < 0) throw new SyntaxError('not base64');
    const group = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = group >>> 16;
    out[o++] = (group >>> 8) & 0xff;
    out[o++] = group & 0xff;
  }
  if (!last) return { read: whole, written: o };
  const rest = end - whole;
  if (rest === 1) throw new SyntaxError('not base64');
  if (rest > 1) {
    const a = VALUES[text[whole]], b = VALUES[text[whole + 1]], c = rest === 3 ? VALUES[text[whole + 2]] : 0;
    if ((a | b | c) < 0) throw new SyntaxError('not base64');
    const group = (a << 18) | (b << 12) | (c << 6);
    out[o++] = group >>> 16;
    if (rest === 3) out[o++] = (group >>> 8) & 0xff;
  }
  return { read: text.length, written: o };
}
