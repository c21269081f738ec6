// The one sending of every request to the core, shared by the core's client (api/coreAdapter.ts)
// and a crypto worker that downloads a large envelope itself, its parts included: the request as
// plain data that can cross to a worker, the reply's head with its body, and the page's own marks
// of a request that got no reply and of a reply the page would not take. Nothing here imports
// anything of the page: a worker loads this file too.
//
// A reply is taken only from where the request went, and only as large as what was asked for:
// a redirect is never followed (the web view would send the request's body, a password included,
// again to wherever a 307 points, before the page could look), and a body is cut off while it
// streams, as soon as it passes its request's bound (a broken or hostile core can send without
// end). A reply refused for its size is also stopped where it comes in: the request is aborted, so
// the web view's network side does not go on gathering what the page will never read.

/** A request as it is sent: the full URL, the method and the headers, the sign-in included. */
export interface PlainRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  /**
   * The most bytes the reply's body may bring (SMALL_REPLY_BYTES when not given); past it the
   * transfer is stopped and refused.
   */
  limit?: number;
}

/** A request sent by the page itself, which may carry a body (a JSON text or a form). */
export interface CoreRequest extends PlainRequest {
  body?: string | FormData | null;
}

/** A reply: its head, its body (as `read` made it), or the text of an error reply. */
export interface CoreResponse {
  status: number;
  statusText: string;
  headers: Record<string, string>;
  body: unknown;
  /** Set for a reply outside 2xx: its (small) body, read whole as text. */
  errorText?: string;
}

/** The bound of a reply that is a small JSON record or list: most requests' bound. */
export const SMALL_REPLY_BYTES = 4 * 1024 * 1024;

/**
 * Downloads are kept in no cache of the web view: an envelope sent with a tag (ETag) would
 * otherwise be written to its disk cache while it arrives, which slows the transfer by half and
 * leaves a copy of the document behind (bench/vault-receive.probe.mjs, `etag=1`).
 */
export const DOWNLOAD_CACHE: RequestCache = 'no-store';

/** The options of every request to the core: kept in no cache, and no redirect followed. */
export const CORE_FETCH = { cache: DOWNLOAD_CACHE, redirect: 'manual' } as const satisfies RequestInit;

/**
 * What a failed request got from the core, set as `coreReply` on the failure for the screens'
 * error texts: no reply at all, a reply refused by the page (a redirect, a body past its bound),
 * or an error status.
 */
export type CoreReply = 'none' | 'refused' | 'status';

/** The name of the error of a request that got no reply (network failure, stopped, time-out). */
export const FETCH_FAILED = 'CoreNoReply';
/** The name of the error of a reply that the page refused. */
export const REPLY_REFUSED = 'CoreReplyRefused';

const marked = (message: string, name: string, coreReply: CoreReply): Error =>
  Object.assign(new Error(message), { name, coreReply });

export const fetchFailed = (): Error => marked('The core sent no reply.', FETCH_FAILED, 'none');

export const replyRefused = (why: string): Error => marked(`The core's reply was refused: ${why}.`, REPLY_REFUSED, 'refused');

/** The whole length a reply announces: a part's total, else its Content-Length; NaN when none. */
function announcedLength(reply: Response): number {
  const range = /\/(\d+)\s*$/.exec(reply.headers.get('content-range') ?? '');
  if (reply.status === 206 && range) return Number(range[1]);
  const length = reply.headers.get('content-length');
  return length === null ? NaN : Number(length);
}

/**
 * `body` as a stream that fails with `replyRefused` once more than `limit` bytes came (and stops
 * the transfer: the body is cancelled and `onOver` runs), and with `fetchFailed` when the transfer
 * breaks.
 */
export function boundedBody(body: ReadableStream<Uint8Array> | null, limit: number, onOver?: () => void): ReadableStream<Uint8Array> | null {
  if (!body) return null;
  const reader = body.getReader();
  let seen = 0;
  return new ReadableStream<Uint8Array>({
    async pull(out) {
      let step: ReadableStreamReadResult<Uint8Array>;
      try {
        step = await reader.read();
      } catch {
        out.error(fetchFailed());
        return;
      }
      if (step.done) return out.close();
      seen += step.value.byteLength;
      if (seen > limit) {
        out.error(replyRefused(`more than ${limit} bytes`));
        reader.cancel().catch(() => undefined);
        onOver?.();
        return;
      }
      out.enqueue(step.value);
    },
    cancel: (reason) => reader.cancel(reason),
  });
}

/** The whole of a (bounded) body as text; its failure passes through. */
export async function readBodyText(body: ReadableStream<Uint8Array> | null): Promise<string> {
  if (!body) return '';
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parts: string[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(decoder.decode(value, { stream: true }));
  }
  parts.push(decoder.decode());
  return parts.join('');
}

/**
 * Sends `request` and hands the body of a 2xx reply, bounded by the request's limit, to `read`
 * (with the announced length, NaN when none, and the reply's head). The headers are used for this
 * one request and kept nowhere. Fails with `fetchFailed` without a reply and with `replyRefused`
 * for a redirect or a reply past the limit (announced, or while it streams), which is then aborted.
 * `send` is the web view's fetch, or a test's stand-in for it.
 */
export async function sendRequest(
  request: CoreRequest,
  signal: AbortSignal,
  read: (body: ReadableStream<Uint8Array> | null, length: number, head: Omit<CoreResponse, 'body'>) => Promise<unknown>,
  send: typeof fetch = fetch,
): Promise<CoreResponse> {
  const limit = request.limit ?? SMALL_REPLY_BYTES;
  // The transfer ends with the caller's signal (also while a body handed on is read later), and at
  // once when the reply passes its bound.
  const transfer = new AbortController();
  const stop = () => transfer.abort();
  if (signal.aborted) stop();
  signal.addEventListener('abort', stop, { once: true });
  let reply: Response;
  try {
    reply = await send(request.url, { ...CORE_FETCH, method: request.method, headers: request.headers, body: request.body ?? null, signal: transfer.signal });
  } catch {
    throw fetchFailed();
  }
  // A browser hands a redirect over as an opaque reply of status 0; other engines as the 3xx itself.
  const redirect = reply.type === 'opaqueredirect' || (reply.status >= 300 && reply.status < 400);
  if (redirect || announcedLength(reply) > limit) {
    reply.body?.cancel().catch(() => undefined);
    stop();
    throw replyRefused(redirect ? 'a redirect' : `it announces more than ${limit} bytes`);
  }
  const head = { status: reply.status, statusText: reply.statusText, headers: Object.fromEntries(reply.headers.entries()) };
  if (!reply.ok) {
    // An error reply is read whole, within the small bound; a broken or endless one counts as empty.
    const errorText = await readBodyText(boundedBody(reply.body, Math.min(limit, SMALL_REPLY_BYTES), stop)).catch(() => '');
    return { ...head, body: null, errorText };
  }
  return { ...head, body: await read(boundedBody(reply.body, limit, stop), Number(reply.headers.get('content-length')), head) };
}
