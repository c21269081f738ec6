// The sending of a download request, shared by the page's streamed requests (streamAdapter.ts)
// and a crypto worker that downloads a large envelope itself (documentWorkerCore.ts): the request
// as plain data that can cross to a worker, the reply's head with its body, and the one error
// that marks a transfer that failed on the network (or was stopped), so that the core's client
// can report it as it reports any failed request. Nothing here imports the client: a worker
// loads this file too.

/** A request as it is sent: the full URL, the method and the headers, the sign-in included. */
export interface DownloadRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
}

/** A reply: its head, its body (as `read` made it), or the text of an error reply. */
export interface DownloadReply {
  status: number;
  statusText: string;
  headers: Record<string, string>;
  body: unknown;
  /** Set for a reply outside 2xx: its (small) body, read whole as text. */
  errorText?: string;
}

/**
 * Downloads are kept in no cache of the web view: an envelope sent with a tag (ETag) would
 * otherwise be written to its disk cache while it arrives, which slows the transfer by half and
 * leaves a copy of the document behind (bench/vault-receive.probe.mjs, `etag=1`).
 */
export const DOWNLOAD_CACHE: RequestCache = 'no-store';

/** The name of the error of a transfer that failed on the network or was stopped. */
export const FETCH_FAILED = 'DownloadFailed';

export const fetchFailed = (): Error => Object.assign(new Error('Network Error'), { name: FETCH_FAILED });

/**
 * Sends `request` and hands the body of a 2xx reply to `read` (with the announced length, NaN
 * when none, and the reply's head). The headers are used for this one request and kept nowhere.
 */
export async function sendDownload(
  request: DownloadRequest,
  signal: AbortSignal,
  read: (body: ReadableStream<Uint8Array> | null, length: number, head: Omit<DownloadReply, 'body'>) => Promise<unknown>,
): Promise<DownloadReply> {
  let reply: Response;
  try {
    reply = await fetch(request.url, { method: request.method, headers: request.headers, signal, cache: DOWNLOAD_CACHE });
  } catch {
    throw fetchFailed();
  }
  const head = { status: reply.status, statusText: reply.statusText, headers: Object.fromEntries(reply.headers.entries()) };
  if (!reply.ok) return { ...head, body: null, errorText: await reply.text().catch(() => '') };
  return { ...head, body: await read(reply.body, Number(reply.headers.get('content-length')), head) };
}
