// Reading an envelope while it arrives, for a crypto worker that downloads a large document: the
// small JSON around the content is kept as bytes, and the content's base64 is decoded piece by
// piece as the pieces come in, into the sealed content's slices (sealedChunks.ts), which an
// opening with the file's key may take while the rest still arrives. The base64 text is never
// held whole, and its decoding is done by the time the last piece is in. Each piece is freed as
// soon as it is read (freeBuffer), so that a download holds the sealed bytes and little more.
// Anything unusual (no content field where the core puts it, a character that is not base64, a
// "ciphertext" field that turns out not to be the content's) gives up: the bytes read so far are
// put back together (the decoded part encoded again: the same text, as the decoding took whole
// groups of four plain base64 characters) and the body is read the ordinary way (envelopeBody.ts).
// Once an opening has taken slices there is nothing to put back: the download fails instead.

import { bytesToBase64, decodePlainSlice } from '../bytes/base64';
import type { KeyBlocks } from './earlyKey';
import { BodyCollector, findKey, isBlank, QUOTE, readEnvelopeBody, type ReadEnvelope } from './envelopeBody';
import { freeBuffer } from './freeBuffer';
import { step } from './marks';
import { SealedChunks } from './sealedChunks';

const KEY_LENGTH = '"ciphertext"'.length;
const COLON = 0x3a;
/** Past this much JSON before the content starts, the body is not the core's envelope. */
const HEAD_LIMIT = 1 << 20;
const ascii = new TextDecoder();

/** A decoder of base64 slices: how many characters it took and how many bytes it wrote. */
export type SliceDecoder = (text: Uint8Array, out: Uint8Array, last: boolean) => { read: number; written: number };

/**
 * The decoder of the content's slices: plain base64 alone, by script. (The web view's own decoder
 * takes text, whose making from the bytes costs more than this whole decoding and leaves a copy of
 * every piece behind until the collector sweeps it.)
 */
const plainDecoder: SliceDecoder = decodePlainSlice;

/** Where the content's text starts in `head` (after its opening quote); -1 not yet, -2 never. */
function contentStart(head: Uint8Array): number {
  const at = findKey(head);
  if (at < 0) return head.length > HEAD_LIMIT ? -2 : -1;
  let i = at + KEY_LENGTH;
  while (i < head.length && isBlank(head[i])) i += 1;
  if (i === head.length) return -1;
  if (head[i] !== COLON) return -2;
  i += 1;
  while (i < head.length && isBlank(head[i])) i += 1;
  if (i === head.length) return -1;
  return head[i] === QUOTE ? i + 1 : -2;
}

/** An envelope read while it arrived: its content's sealed bytes, already decoded. */
export interface StreamedEnvelope {
  envelope: ReadEnvelope;
  sealed: SealedChunks;
}

/**
 * Takes an envelope's body piece by piece (`push`) and gives, at the end (`finish`), either the
 * envelope with its content decoded, or, when anything was unusual, the envelope read the
 * ordinary way (its content as the base64's bytes).
 */
export class EnvelopeStream {
  private state: 'head' | 'content' | 'tail' | 'raw' = 'head';
  /** The JSON before the content, up to its opening quote (all that came, while in 'head'). */
  private head: Uint8Array = new Uint8Array(0);
  private sealed = new SealedChunks(0);
  /** Where each piece is decoded before it goes to the sealed slices; kept for the next piece. */
  private scratch = new Uint8Array(0);
  /** Characters of an unfinished group of four, carried to the next piece. */
  private carry: Uint8Array = new Uint8Array(0);
  private tail = new BodyCollector(64 * 1024);
  private raw: BodyCollector | null = null;

  /**
   * Called once with the JSON before the content (up to its opening quote), when it is in, and
   * the slices the content will be decoded into.
   */
  onHead: ((head: Uint8Array, sealed: SealedChunks) => void) | null = null;

  constructor(
    private readonly expectedBytes: number,
    private readonly decode: SliceDecoder = plainDecoder,
  ) {}

  push(piece: Uint8Array): void {
    if (this.state === 'raw') return this.raw!.push(piece);
    if (this.state === 'tail') return this.tail.push(piece);
    if (this.state === 'content') return this.content(piece);
    // Large pieces are not copied: the content's start is looked for in the piece itself when
    // nothing came before it.
    const head = this.head.length ? concat(this.head, piece) : piece;
    const start = contentStart(head);
    if (start === -1) {
      this.head = head === piece ? piece.slice() : head;
      return;
    }
    if (start === -2) {
      this.head = head;
      return this.giveUp(new Uint8Array(0));
    }
    this.head = head.slice(0, start);
    this.state = 'content';
    // The rest of the reply is at most the content: 3 bytes for every 4 characters.
    const left = Number.isSafeInteger(this.expectedBytes) && this.expectedBytes > start ? this.expectedBytes - start : 0;
    this.sealed = new SealedChunks(Math.ceil(left / 4) * 3);
    this.onHead?.(this.head, this.sealed);
    this.content(head.subarray(start));
  }

  private step(text: Uint8Array, last: boolean): number {
    const room = Math.ceil(text.length / 4) * 3;
    if (this.scratch.length < room) {
      freeBuffer(this.scratch);
      this.scratch = new Uint8Array(Math.max(room, 1 << 16));
    }
    const { read, written } = this.decode(text, this.scratch, last);
    this.sealed.write(this.scratch.subarray(0, written));
    return read;
  }

  private content(piece: Uint8Array): void {
    const end = piece.indexOf(QUOTE);
    const last = end >= 0;
    let text = last ? piece.subarray(0, end) : piece;
    try {
      if (this.carry.length) {
        // The carried characters and the first of this piece make one group of four.
        const take = Math.min(text.length, 4 - this.carry.length);
        const group = concat(this.carry, text.subarray(0, take));
        const groupLast = last && take === text.length;
        const read = group.length === 4 || groupLast ? this.step(group, groupLast) : 0;
        if (read === group.length) {
          text = text.subarray(take);
          this.carry = new Uint8Array(0);
        } else {
          // Blanks inside the group (the web view's decoder skips them): decode them together.
          text = concat(this.carry, text);
          this.carry = new Uint8Array(0);
        }
      }
      if (text.length || (last && this.carry.length === 0)) this.carry = text.slice(this.step(text, last));
    } catch {
      return this.giveUp(concat(concat(this.carry, text), last ? piece.subarray(end) : new Uint8Array(0)));
    }
    if (!last) return;
    if (this.carry.length) return this.giveUp(concat(this.carry, piece.subarray(end)));
    this.state = 'tail';
    this.tail.push(piece.subarray(end));
  }

  /**
   * Back to the plain body: the head, the decoded part encoded again, then `rest` (the
   * characters not decoded, and what followed them) and the pieces after it.
   */
  private giveUp(rest: Uint8Array): void {
    freeBuffer(this.scratch);
    this.scratch = new Uint8Array(0);
    // An opening has taken slices: the text cannot be put back together.
    if (this.sealed.started) {
      this.sealed.drop();
      throw new Error('The envelope changed its form after its content was opened');
    }
    const raw = new BodyCollector(Number.isSafeInteger(this.expectedBytes) && this.expectedBytes > 0 ? this.expectedBytes : 1 << 20);
    raw.push(this.head);
    if (this.sealed.length) {
      const sealed = this.sealed.whole();
      raw.push(new TextEncoder().encode(bytesToBase64(sealed)));
      freeBuffer(sealed);
    }
    raw.push(rest);
    if (this.state === 'tail') raw.push(this.tail.bytes());
    this.sealed.drop();
    this.raw = raw;
    this.state = 'raw';
  }

  /** The envelope, once the body is in. */
  finish(): StreamedEnvelope | ReadEnvelope {
    if (this.state === 'head') this.giveUp(new Uint8Array(0));
    if (this.state === 'content') this.giveUp(this.carry);
    if (this.state === 'tail') {
      let envelope: ReadEnvelope | null = null;
      try {
        envelope = JSON.parse(`${ascii.decode(this.head)}${ascii.decode(this.tail.bytes())}`) as ReadEnvelope;
      } catch {
        // read the ordinary way below
      }
      // The cut must have been the content's own field.
      if (envelope?.content_encryption?.ciphertext === '') {
        freeBuffer(this.scratch);
        this.scratch = new Uint8Array(0);
        return { envelope, sealed: this.sealed };
      }
      // The tail (from the closing quote) goes back after the re-encoded text.
      const tail = this.tail.bytes();
      this.state = 'content';
      this.giveUp(tail);
    }
    return readEnvelopeBody(this.raw!.bytes());
  }
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

export const isStreamedEnvelope = (value: unknown): value is StreamedEnvelope =>
  !!value && typeof value === 'object' && (value as StreamedEnvelope).sealed instanceof SealedChunks && 'envelope' in value;

/**
 * Receives a reply's body into an envelope (see EnvelopeStream) and gives the reading of it, done
 * once the transfer is over (so that a failed transfer and a body that does not parse fail apart);
 * anything but a stream is read as readEnvelopeBody reads it.
 */
export async function receiveEnvelope(
  body: unknown,
  expectedBytes: number,
  onHead: EnvelopeStream['onHead'] = null,
): Promise<() => StreamedEnvelope | ReadEnvelope> {
  if (!body || typeof (body as ReadableStream<Uint8Array>).getReader !== 'function') return () => readEnvelopeBody(body);
  const reader = (body as ReadableStream<Uint8Array>).getReader();
  const stream = new EnvelopeStream(expectedBytes);
  stream.onHead = onHead;
  for (let first = true; ; first = false) {
    const { done, value } = await reader.read();
    if (done) break;
    if (first) step('first-piece');
    stream.push(value);
    freeBuffer(value);
  }
  return () => stream.finish();
}

/**
 * The JSON before an envelope's content (`head`, which ends inside the content's text) closed
 * where it stops (the string, then every open object and array) and parsed; null when that text
 * is not JSON.
 */
function closedHead(head: Uint8Array): ReadEnvelope | null {
  const text = ascii.decode(head);
  const open: string[] = [];
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i += 1;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') open.push('}');
    else if (c === '[') open.push(']');
    else if (c === '}' || c === ']') {
      if (open.pop() !== c) return null;
    }
  }
  if (!inString) return null;
  try {
    const parsed = JSON.parse(`${text}"${open.reverse().join('')}`) as ReadEnvelope;
    return parsed && typeof parsed === 'object' ? parsed : null;
  } catch {
    return null;
  }
}

/** What the JSON before an envelope's content tells: its key blocks and its content's nonce, where there. */
export function readHead(head: Uint8Array): { keys: KeyBlocks | null; nonce: string | null } {
  const parsed = closedHead(head);
  const nonce = parsed?.content_encryption?.nonce;
  const keys = parsed && (parsed.key_encapsulation || parsed.recipients) ? { key_encapsulation: parsed.key_encapsulation, recipients: parsed.recipients } : null;
  return { keys, nonce: typeof nonce === 'string' ? nonce : null };
}
