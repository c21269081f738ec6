// How the core's client sends a request: through the page's one sending (sender/sender.ts),
// which follows no redirect and cuts every reply at its bound while it streams, or through a
// crypto worker that downloads a large envelope itself. The client's interceptors (the
// clear-transport refusal, the re-login on 401, reachability), its headers, the time limit and the
// status check apply as to any request. The bound of a reply is the request's `maxContentLength`
// (SMALL_REPLY_BYTES when none is set). A reply asked for as a stream (`responseType: 'stream'`)
// stays a stream, read by the caller; any other is read whole as text. An error reply is small
// and is read whole, as JSON when it parses.
//
// Every failure carries `coreReply` (see CoreReply): the screens' error texts show what the core
// said, or that it could not be reached, and never this client's own texts.
//
// A request may carry the scope of the work that sends it (`scope`, sender/scope.ts): under an
// ended scope it is not sent, its transfer stops when the scope ends, and its reply or failure
// is handed to no one.

import axios, { AxiosError, AxiosHeaders, CanceledError, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import {
  FETCH_FAILED,
  readBodyText,
  REPLY_REFUSED,
  replyRefused,
  sendRequest,
  SMALL_REPLY_BYTES,
  type CoreReply,
  type CoreRequest,
  type CoreResponse,
} from '../sender/sender';
import { nowhere, type Scope } from '../sender/scope';

declare module 'axios' {
  interface AxiosRequestConfig {
    /** The scope of the work this request belongs to. */
    scope?: Scope;
  }
}

/** Sends a request and gives its reply; fails with `FETCH_FAILED` or `REPLY_REFUSED` errors. */
export type CoreSender = (request: CoreRequest, signal: AbortSignal) => Promise<CoreResponse>;

function sentHeaders(config: InternalAxiosRequestConfig, form: boolean): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(AxiosHeaders.from(config.headers).toJSON())) {
    // A form's type, with its boundary, is the sending's to set.
    if (form && name.toLowerCase() === 'content-type') continue;
    if (value !== undefined && value !== null && (value as unknown) !== false) out[name] = String(value);
  }
  return out;
}

/** The bound of a request's reply. */
export function replyLimit(config: Pick<InternalAxiosRequestConfig, 'maxContentLength'>): number {
  const limit = config.maxContentLength;
  return typeof limit === 'number' && limit > 0 ? limit : SMALL_REPLY_BYTES;
}

function requestOf(config: InternalAxiosRequestConfig): CoreRequest {
  const data = config.data as unknown;
  const form = typeof FormData !== 'undefined' && data instanceof FormData;
  const request: CoreRequest = {
    url: axios.getUri(config),
    method: (config.method ?? 'get').toUpperCase(),
    headers: sentHeaders(config, form),
    limit: replyLimit(config),
  };
  if (typeof data === 'string' || form) request.body = data as string | FormData;
  return request;
}

const mark = <E extends Error>(err: E, coreReply: CoreReply): E & { coreReply: CoreReply } => Object.assign(err, { coreReply });

/** A failure of the sending (or of reading the reply) as the client reports it. */
function clientFailure(err: unknown, config: InternalAxiosRequestConfig, timedOut: boolean): unknown {
  // The request went out: marked as sent, as the client's own requests are.
  const sent = { url: config.url };
  const name = (err as Error | null)?.name;
  if (name === FETCH_FAILED) {
    return timedOut
      ? mark(new AxiosError(`The core sent no reply within ${config.timeout} ms.`, AxiosError.ECONNABORTED, config, sent), 'none')
      : mark(new AxiosError('The core sent no reply.', AxiosError.ERR_NETWORK, config, sent), 'none');
  }
  // A reply that does not parse (a crypto worker reads an envelope as it arrives) is refused too.
  const refused = name === 'SyntaxError' ? unparsed() : name === REPLY_REFUSED ? (err as Error) : null;
  return refused ? mark(new AxiosError(refused.message, 'ERR_REPLY_REFUSED', config, sent), 'refused') : err;
}

const unparsed = () => replyRefused('it does not parse');

/** `parse`'s result; a reply that does not parse is refused (the engine's own text is no one's to read). */
export function notAnEnvelope<T>(parse: () => T): T {
  try {
    return parse();
  } catch (err) {
    throw (err as Error)?.name === 'SyntaxError' ? unparsed() : err;
  }
}

function errorBody(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text; // not JSON: the text itself
  }
}

/** An adapter of the core's client over `send`. */
export function coreAdapter(send: CoreSender) {
  const deliver = async (config: InternalAxiosRequestConfig): Promise<AxiosResponse> => {
    const caller = config.signal as AbortSignal | undefined;
    if (caller?.aborted) throw new CanceledError(undefined, undefined, config);
    const stop = new AbortController();
    const cancel = () => stop.abort();
    caller?.addEventListener?.('abort', cancel);
    config.scope?.signal.addEventListener('abort', cancel);
    let timedOut = false;
    // The limit covers the whole transfer: reading the body fails once it passes.
    const timer = config.timeout
      ? setTimeout(() => {
          timedOut = true;
          stop.abort();
        }, config.timeout)
      : undefined;
    const stream = config.responseType === 'stream';
    try {
      const reply = await send(requestOf(config), stop.signal);
      const body = reply.body;
      const readable = !!body && typeof (body as ReadableStream).getReader === 'function';
      const response: AxiosResponse = {
        data: readable && !stream ? await readBodyText(body as ReadableStream<Uint8Array>) : body,
        status: reply.status,
        statusText: reply.statusText,
        headers: AxiosHeaders.from(reply.headers),
        config,
        request: null,
      };
      const valid = config.validateStatus ? config.validateStatus(reply.status) : reply.status >= 200 && reply.status < 300;
      if (valid) return response;
      throw mark(
        new AxiosError(
          `The core answered ${reply.status}.`,
          reply.status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
          config,
          null,
          { ...response, data: errorBody(reply.errorText ?? '') },
        ),
        'status',
      );
    } catch (err) {
      if (caller?.aborted) throw new CanceledError(undefined, undefined, config);
      throw clientFailure(err, config, timedOut);
    } finally {
      // A streamed body is still being read by the caller: its time limit keeps running.
      if (!stream) clearTimeout(timer);
      caller?.removeEventListener?.('abort', cancel);
      if (!stream) config.scope?.signal.removeEventListener('abort', cancel);
    }
  };
  return (config: InternalAxiosRequestConfig): Promise<AxiosResponse> => {
    const scope = config.scope;
    if (!scope) return deliver(config);
    return scope.ended ? nowhere() : scope.held(deliver(config));
  };
}

/** The page's own sending: the reply's body stays a (bounded) stream, read by the adapter or the caller. */
export const sendOnPage: CoreSender = (request, signal) => sendRequest(request, signal, async (body) => body);

/** The adapter of every request the page itself sends to the core. */
export const pageAdapter = coreAdapter(sendOnPage);
