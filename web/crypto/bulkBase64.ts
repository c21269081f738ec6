// Base64 decoding of large contents (documents of up to 200 MB) in slices, giving the page's
// event loop a turn between slices so that the window stays responsive. The result is the same
// as base64ToBytes of the same text: everything but the base64 alphabet is dropped, a "data:"
// prefix is skipped, and a missing "=" fill is supplied. Where the web view decodes base64 itself
// (Uint8Array.prototype.setFromBase64) that decoder does the work, many times faster than script;
// a text it refuses (characters outside the alphabet and blanks, "=" inside the text) is decoded
// by the script code below, so the bytes never depend on the road.

import { base64ToBytes } from '../bytes/base64';

const SLICE = 512 * 1024;
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const VALUES = (() => {
  const table = new Int16Array(256).fill(-1);
  for (let i = 0; i < ALPHABET.length; i += 1) table[ALPHABET.charCodeAt(i)] = i;
  table[61] = 0; // "=" decodes as zero bits
  return table;
})();
const DATA_PREFIX = [100, 97, 116, 97, 58]; // "data:"
/** Characters per step of the web view's own decoder. */
const NATIVE_SLICE = 2 * 1024 * 1024;

type ChunkHandling = 'loose' | 'stop-before-partial';
export interface NativeBase64Target {
  setFromBase64(text: string, options: { lastChunkHandling: ChunkHandling }): { read: number; written: number };
}

export const hasNativeBase64 = () => typeof (Uint8Array.prototype as Partial<NativeBase64Target>).setFromBase64 === 'function';

/**
 * Decodes `length` characters, read in slices by `chars`, with the web view's decoder; a turn
 * between slices. Null when the decoder refuses the text.
 */
async function decodeNatively(
  length: number,
  chars: (from: number, to: number) => string,
  out: Uint8Array = new Uint8Array(Math.ceil(length / 4) * 3),
): Promise<Uint8Array | null> {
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
 * Decodes base64 held as ASCII bytes (for example the opened content of an envelope). The input
 * is compacted in place and left holding base64 text only; the caller wipes it when it is secret.
 */
export async function decodeBase64Bytes(src: Uint8Array): Promise<Uint8Array> {
  let start = 0;
  if (DATA_PREFIX.every((c, i) => src[i] === c)) start = src.indexOf(44) + 1; // after the first ","
  if (hasNativeBase64()) {
    const ascii = new TextDecoder();
    const native = await decodeNatively(src.length - start, (from, to) => ascii.decode(src.subarray(start + from, start + to)));
    if (native) return native;
  }
  let n = 0;
  for (let from = start; from < src.length; from += SLICE) {
    const to = Math.min(src.length, from + SLICE);
    for (let i = from; i < to; i += 1) {
      const c = src[i];
      if (VALUES[c] >= 0) src[n++] = c;
    }
    if (to < src.length) await nextTurn();
  }
  if (n === 0) return new Uint8Array(0);
  const rest = n % 4;
  const length = rest === 2 ? n + 2 : rest === 3 ? n + 1 : n;
  const code = (i: number) => (i < n ? src[i] : 61);
  let fill = 0;
  if (code(length - 1) === 61) fill = code(length - 2) === 61 ? 2 : 1;
  const size = Math.max(0, Math.floor((length * 3) / 4) - fill);
  const out = new Uint8Array(size);
  let o = 0;
  for (let from = 0; from < length && o < size; from += SLICE) {
    const to = Math.min(length, from + SLICE);
    for (let i = from; i < to && o < size; i += 4) {
      const group =
        (VALUES[code(i)] << 18) | (VALUES[code(i + 1)] << 12) | (VALUES[code(i + 2)] << 6) | VALUES[code(i + 3)];
      out[o++] = (group >>> 16) & 0xff;
      if (o < size) out[o++] = (group >>> 8) & 0xff;
      if (o < size) out[o++] = group & 0xff;
    }
    if (to < length) await nextTurn();
  }
  return out;
}

/**
 * Decodes base64 held as ASCII bytes with the web view's decoder into the same buffer: the bytes
 * take its start (each slice is read before anything is written over it) and the rest is
 * zero-filled, so no second buffer of the file's size is made. Null where the web view has no
 * decoder (the input untouched) or refuses the text (the input then holds neither: decode it
 * again from its source with decodeBase64Bytes).
 */
export async function decodeBase64InPlace(src: Uint8Array): Promise<Uint8Array | null> {
  if (!hasNativeBase64()) return null;
  let start = 0;
  if (DATA_PREFIX.every((c, i) => src[i] === c)) start = src.indexOf(44) + 1; // after the first ","
  const ascii = new TextDecoder();
  const out = await decodeNatively(src.length - start, (from, to) => ascii.decode(src.subarray(start + from, start + to)), src);
  if (!out) {
    src.fill(0);
    return null;
  }
  src.fill(0, out.length);
  return out;
}

/** Decodes a base64 text in slices; the same bytes as base64ToBytes. */
export async function decodeBase64Text(text: string | null | undefined): Promise<Uint8Array> {
  if (!text) return new Uint8Array(0);
  if (hasNativeBase64()) {
    const start = text.startsWith('data:') ? text.indexOf(',') + 1 : 0;
    const native = await decodeNatively(text.length - start, (from, to) => text.slice(start + from, start + to));
    if (native) return native;
  }
  if (text.length <= SLICE) return base64ToBytes(text);
  const ascii = new Uint8Array(text.length);
  const encoder = new TextEncoder();
  for (let from = 0; from < text.length; from += SLICE) {
    const part = text.slice(from, from + SLICE);
    const { read, written } = encoder.encodeInto(part, ascii.subarray(from));
    // A character outside ASCII is never base64: take the slow road that drops it.
    if (read !== part.length || written !== part.length) return base64ToBytes(text);
    await nextTurn();
  }
  return decodeBase64Bytes(ascii);
}
