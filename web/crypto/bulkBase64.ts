// Base64 decoding of large contents (documents and attachments of up to 200 MB). Bytes (a
// download's content, an opened content) are decoded by script, piece by piece as they come, into
// a buffer that may be the text's own: no text object is made of them. In the web view each such
// text would be a copy of its piece that stays until the collector sweeps it (a document's size
// of them while one opens), and its making costs more than the script's whole decoding. A text
// that is already a string is decoded in slices by the web view's own decoder where it has one
// (Uint8Array.prototype.setFromBase64), with a turn of the page's event loop between slices.
// Either way the bytes are those of base64ToBytes of the same text: everything but the alphabet
// and "=" is dropped, a "data:" prefix is skipped, an "=" inside the text reads as zero bits, and
// a missing "=" fill is supplied. (The one difference: a text that starts with "data:" and has no
// comma at all decodes as nothing here; the codec decodes its letters.)

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
/** The value of each alphabet character's code; -1 for every other code, "=" included. */
export const BASE64_VALUES = (() => {
  const table = new Int16Array(256).fill(-1);
  for (let i = 0; i < ALPHABET.length; i += 1) table[ALPHABET.charCodeAt(i)] = i;
  return table;
})();
const FILL = 61; // "="
const COMMA = 44;
const DATA_PREFIX = [100, 97, 116, 97, 58]; // "data:"
/** Characters per step of the page's decoding; a turn of the event loop between steps. */
const SLICE = 512 * 1024;
/** Characters per step of the web view's own decoder. */
const NATIVE_SLICE = 2 * 1024 * 1024;

type ChunkHandling = 'loose' | 'stop-before-partial';
export interface NativeBase64Target {
  setFromBase64(text: string, options: { lastChunkHandling: ChunkHandling }): { read: number; written: number };
}

export const hasNativeBase64 = () => typeof (Uint8Array.prototype as Partial<NativeBase64Target>).setFromBase64 === 'function';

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
  /** Characters of "data:" matched at the start so far; -1 once past them, -2 while skipping the prefix. */
  private prefix = 0;

  constructor(private readonly out: Uint8Array) {}

  push(text: Uint8Array): void {
    let i = this.prefix === -1 ? 0 : this.skipPrefix(text);
    const out = this.out;
    const n = text.length;
    let o = this.written;
    while (i < n) {
      if (this.held === 0) {
        // Whole groups of four alphabet characters: all of a text of the core's.
        const start = i;
        while (i + 4 <= n) {
          const a = BASE64_VALUES[text[i]];
          const b = BASE64_VALUES[text[i + 1]];
          const c = BASE64_VALUES[text[i + 2]];
          const d = BASE64_VALUES[text[i + 3]];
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
      const value = code === FILL ? 0 : BASE64_VALUES[code];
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

  /** Where the text proper starts in `text`: past "data:" and its header up to the first comma. */
  private skipPrefix(text: Uint8Array): number {
    let i = 0;
    while (this.prefix >= 0 && this.prefix < DATA_PREFIX.length && i < text.length) {
      if (text[i] !== DATA_PREFIX[this.prefix]) {
        // Not a prefix: the characters matched so far are text.
        const matched = this.prefix;
        this.prefix = -1;
        this.push(Uint8Array.from(DATA_PREFIX.slice(0, matched)));
        return i;
      }
      this.prefix += 1;
      i += 1;
    }
    if (this.prefix === DATA_PREFIX.length) this.prefix = -2;
    if (this.prefix !== -2) return i;
    const comma = text.indexOf(COMMA, i);
    if (comma < 0) return text.length;
    this.prefix = -1;
    return comma + 1;
  }

  /** The end of the text: a last group of two or three characters takes its fill. Returns the length. */
  finish(): number {
    if (this.prefix > 0) {
      // The whole text was the start of "data:": it is text.
      const matched = this.prefix;
      this.prefix = -1;
      this.push(Uint8Array.from(DATA_PREFIX.slice(0, matched)));
    }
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
 * Decodes `length` characters, read in slices by `chars`, with the web view's decoder; a turn
 * between slices. Null when the decoder refuses the text.
 */
async function decodeNatively(length: number, chars: (from: number, to: number) => string): Promise<Uint8Array | null> {
  const out = new Uint8Array(Math.ceil(length / 4) * 3);
  let read = 0;
  let written = 0;
  try {
    for (;;) {
      const to = Math.min(length, read + NATIVE_SLICE);
      const last = to === length;
      // A slice may end inside a group of four: its start is decoded with the next slice.
      const step = (out.subarray(written) as unknown as NativeBase64Target).setFromBase64(chars(read, to), {
        lastChunkHandling: last ? 'loose' : 'stop-before-partial',
      });
      read += step.read;
      written += step.written;
      if (last) break;
      if (step.read === 0) return null;
      await nextTurn();
    }
  } catch {
    return null;
  }
  return out.subarray(0, written);
}

/** Lets the event loop run (timers, input, painting) before the next slice. */
export function nextTurn(): Promise<void> {
  if (typeof MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/**
 * Decodes base64 held as ASCII bytes over those bytes themselves: the result is the start of
 * `src` and the rest of it is zero-filled, so that no second buffer of the content's size is made.
 */
export async function decodeBase64Bytes(src: Uint8Array): Promise<Uint8Array> {
  const decoder = new Base64Decoder(src);
  for (let from = 0; from < src.length; from += SLICE) {
    decoder.push(src.subarray(from, Math.min(src.length, from + SLICE)));
    if (from + SLICE < src.length) await nextTurn();
  }
  const length = decoder.finish();
  src.fill(0, length);
  return src.subarray(0, length);
}

/** Decodes a base64 text in slices; the same bytes as base64ToBytes. */
export async function decodeBase64Text(text: string | null | undefined): Promise<Uint8Array> {
  if (!text) return new Uint8Array(0);
  if (hasNativeBase64()) {
    const start = text.startsWith('data:') ? text.indexOf(',') + 1 : 0;
    const native = await decodeNatively(text.length - start, (from, to) => text.slice(start + from, start + to));
    if (native) return native;
  }
  // The script's road, over the slices' UTF-8 bytes: a character outside ASCII becomes bytes that
  // are never base64, dropped as the character would be.
  const out = new Uint8Array(Math.ceil(text.length / 4) * 3);
  const decoder = new Base64Decoder(out);
  const encoder = new TextEncoder();
  const ascii = new Uint8Array(SLICE * 3);
  for (let from = 0; from < text.length; from += SLICE) {
    const { written } = encoder.encodeInto(text.slice(from, from + SLICE), ascii);
    decoder.push(ascii.subarray(0, written));
    if (from + SLICE < text.length) await nextTurn();
  }
  return out.subarray(0, decoder.finish());
}
