// Base64 decoding of large contents (documents and attachments of up to 200 MB) in slices, with a
// turn of the page's event loop between slices, by the rules of bytes/base64.ts. Bytes (a
// download's content, an opened content) are decoded by script, into a buffer that may be the
// text's own: no text object is made of them. In the web view each such text would be a copy of
// its piece that stays until the collector sweeps it (a document's size of them while one opens),
// and its making costs more than the script's whole decoding. A text that is already a string is
// decoded by the web view's own decoder where it has one (Uint8Array.prototype.setFromBase64),
// many times faster than script; the script decodes what that decoder would read otherwise.

import { Base64Decoder, base64Start } from '../bytes/base64';
import { nextTurn } from '../turns/nextTurn';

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
      const slice = chars(read, to);
      // That decoder ends the text at an "=" fill, where the rules read zero bits and go on: a
      // text with "=" before its last slice is left to the script.
      if (!last && slice.includes('=')) return null;
      // A slice may end inside a group of four: its start is decoded with the next slice.
      const step = (out.subarray(written) as unknown as NativeBase64Target).setFromBase64(slice, {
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
    const start = base64Start(text);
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
