// Reading a downloaded envelope without turning its content into one huge text: the body
// arrives as bytes, the content's base64 is cut out as bytes (to be decoded once, in slices),
// and only the small rest is parsed as JSON. Anything unusual takes the ordinary full parse.
// The body is read as a stream, piece by piece as it arrives, into one buffer: the web view's
// own collection of a large reply (tens of megabytes) held the page for seconds at a time.

/**
 * An envelope as a download reads it: the parsed JSON, its content's base64 cut out as the body's
 * bytes where it could be (the fields' meaning is the crypto service's).
 */
export interface ReadEnvelope {
  content_encryption?: { nonce?: string; ciphertext?: string | Uint8Array } | null;
  [field: string]: unknown;
}

const KEY = new TextEncoder().encode('"ciphertext"');
export const QUOTE = 0x22;
const BACKSLASH = 0x5c;
export const isBlank = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
const utf8 = new TextDecoder();

/** Where the first `"ciphertext"` (with its quotes) starts in `bytes`; -1 for none. */
export function findKey(bytes: Uint8Array): number {
  for (let at = bytes.indexOf(QUOTE); at >= 0 && at + KEY.length <= bytes.length; at = bytes.indexOf(QUOTE, at + 1)) {
    let same = true;
    for (let i = 1; i < KEY.length && same; i += 1) same = bytes[at + i] === KEY[i];
    if (same) return at;
  }
  return -1;
}

function parseWhole(text: string): ReadEnvelope {
  const parsed = JSON.parse(text);
  return typeof parsed === 'string' ? JSON.parse(parsed) : parsed;
}

/** Pieces of a body collected into one buffer, sized by the announced length when there is one. */
export class BodyCollector {
  private out: Uint8Array;
  private size = 0;

  constructor(expectedBytes: number) {
    this.out = new Uint8Array(Number.isSafeInteger(expectedBytes) && expectedBytes > 0 ? expectedBytes : 1 << 20);
  }

  push(piece: Uint8Array): void {
    if (this.size + piece.length > this.out.length) {
      const grown = new Uint8Array(Math.max(this.out.length * 2, this.size + piece.length));
      grown.set(this.out.subarray(0, this.size));
      this.out = grown;
    }
    this.out.set(piece, this.size);
    this.size += piece.length;
  }

  bytes(): Uint8Array {
    return this.out.subarray(0, this.size);
  }
}

/**
 * Collects a streamed reply into one buffer, sized by `expectedBytes` when the reply gives its
 * length. Anything that is not a stream (a client that could not stream) is returned as it is.
 */
export async function readStreamedBody(body: unknown, expectedBytes: number): Promise<unknown> {
  if (!body || typeof (body as ReadableStream<Uint8Array>).getReader !== 'function') return body;
  const reader = (body as ReadableStream<Uint8Array>).getReader();
  const out = new BodyCollector(expectedBytes);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    out.push(value);
  }
  return out.bytes();
}

/** The envelope of a download body: bytes, a JSON text, or an already parsed object. */
export function readEnvelopeBody(body: unknown): ReadEnvelope {
  if (typeof body === 'string') return parseWhole(body);
  if (!(body instanceof ArrayBuffer) && !ArrayBuffer.isView(body)) return body as ReadEnvelope;
  const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  const key = findKey(bytes);
  if (key < 0) return parseWhole(utf8.decode(bytes));
  let start = key + KEY.length;
  while (start < bytes.length && isBlank(bytes[start])) start += 1;
  if (bytes[start] !== 0x3a) return parseWhole(utf8.decode(bytes)); // ":"
  start += 1;
  while (start < bytes.length && isBlank(bytes[start])) start += 1;
  if (bytes[start] !== QUOTE) return parseWhole(utf8.decode(bytes));
  start += 1;
  const end = bytes.indexOf(QUOTE, start);
  if (end < 0 || bytes.subarray(start, end).indexOf(BACKSLASH) >= 0) return parseWhole(utf8.decode(bytes));
  const rest = `${utf8.decode(bytes.subarray(0, start))}${utf8.decode(bytes.subarray(end))}`;
  const envelope = JSON.parse(rest) as ReadEnvelope;
  // The cut must have been the content's own field; otherwise read the body the ordinary way.
  if (envelope?.content_encryption?.ciphertext !== '') return parseWhole(utf8.decode(bytes));
  envelope.content_encryption.ciphertext = bytes.subarray(start, end);
  return envelope;
}
