// A large envelope downloaded by a crypto worker in parts of PART_BYTES, where the core sends
// parts (a 206 reply to a Range request). The web view (WebKitGTK) relays a large reply to the
// page's side in pieces of many megabytes gathered in its network process, whose gathering costs
// it several times more per byte than parts of a few megabytes do, and whose largest pieces hold
// the page's thread while they are handed over (bench/vault-receive.probe.mjs). Each part is asked
// for once the one before is read: a part asked for ahead arrives whole into the web process
// while the one before is still read, and that memory, not the wait for each part, is what a
// 10 MB document's opening could least afford (bench/vault-open.bench.mjs: parts asked for ahead
// took it from under to over four times the document's size; larger parts did the same, smaller
// ones cost the web view far more work per byte). Every part is asked for under the tag of the first
// (If-Match): an envelope that changed meanwhile fails the download, as a broken transfer does.
// A part's body goes to the envelope's reader piece by piece as it is read, not gathered into one
// buffer first (one copy less of every byte on the worker's thread).

import { replyRefused, sendRequest, type CoreResponse, type PlainRequest } from '../sender/sender';
import type { EnvelopeStream } from './envelopeStream';
import { freeBuffer } from './freeBuffer';

export const PART_BYTES = 2 * 1024 * 1024;

/** The request for the first part. */
export const firstPart = (request: PlainRequest): PlainRequest => ({
  ...request,
  headers: { ...request.headers, Range: `bytes=0-${PART_BYTES - 1}` },
});

const header = (headers: Record<string, string>, name: string) =>
  Object.entries(headers).find(([key]) => key.toLowerCase() === name)?.[1] ?? null;

/** The part a reply holds: its first and last byte and the whole length; null for a whole reply. */
export function partOf(status: number, headers: Record<string, string>): { from: number; to: number; total: number } | null {
  if (status !== 206) return null;
  const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(header(headers, 'content-range') ?? '');
  if (!m) throw new Error('A part without its range');
  return { from: Number(m[1]), to: Number(m[2]), total: Number(m[3]) };
}

/** Gives every piece of a body to `stream`, each freed once read; more than `most` bytes are refused. */
async function feed(stream: EnvelopeStream, body: ReadableStream<Uint8Array> | null, most = Infinity): Promise<number> {
  if (!body) return 0;
  const reader = body.getReader();
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return size;
    size += value.length;
    if (size > most) {
      reader.cancel().catch(() => undefined);
      throw replyRefused(`more than the ${most} bytes of its part`);
    }
    stream.push(value);
    freeBuffer(value);
  }
}

/**
 * Gives the first part's `body` to `stream`, then the parts after it (of `first.to + 1` bytes) in
 * order, each asked for once the one before is read; fails on any reply that is not the part
 * asked for.
 */
export async function inParts(
  stream: EnvelopeStream,
  body: ReadableStream<Uint8Array> | null,
  request: PlainRequest,
  signal: AbortSignal,
  head: Omit<CoreResponse, 'body'>,
  first: { to: number; total: number },
  send: typeof fetch = fetch,
): Promise<void> {
  const tag = header(head.headers, 'etag');
  const headers = { ...request.headers, ...(tag ? { 'If-Match': tag } : {}) };
  // A part still coming when anything fails is stopped with the download.
  const parts = new AbortController();
  const stop = () => parts.abort();
  signal.addEventListener('abort', stop);
  /** Gives the part from `from` to `stream`, once its head shows it is the part asked for. */
  const part = async (from: number) => {
    const to = Math.min(first.total, from + PART_BYTES) - 1;
    const wrong = (status: number) => new Error(`Part ${from}-${to} answered ${status}`);
    const reply = await sendRequest({ ...request, headers: { ...headers, Range: `bytes=${from}-${to}` }, limit: first.total }, parts.signal, async (body, _length, partHead) => {
      const got = partOf(partHead.status, partHead.headers);
      if (!got || got.from !== from || got.to !== to || got.total !== first.total) {
        body?.cancel().catch(() => undefined);
        throw wrong(partHead.status);
      }
      // A part brings its range and no more.
      if ((await feed(stream, body, to - from + 1)) !== to - from + 1) throw new Error(`Part ${from}-${to} cut short`);
    }, send);
    if (reply.errorText !== undefined) throw wrong(reply.status);
  };
  try {
    await feed(stream, body);
    for (let from = first.to + 1; from < first.total; from += PART_BYTES) await part(from);
  } finally {
    signal.removeEventListener('abort', stop);
    parts.abort();
  }
}
