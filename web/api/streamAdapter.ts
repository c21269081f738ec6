// Requests of the core's client whose reply body comes back as a stream, for large downloads
// that the page reads piece by piece (see envelopeBody.ts), or that a crypto worker downloads
// and reads itself. Only the sending differs: the client's interceptors (the clear-transport
// refusal, the re-login on 401, reachability), its headers, the time limit and the status check
// apply as to any other request. An error reply is small and is read whole, as JSON when it
// parses, like the ordinary road reads it.

import axios, { AxiosError, AxiosHeaders, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { FETCH_FAILED, sendDownload, type DownloadReply, type DownloadRequest } from '../crypto/downloadRequest';

function sentHeaders(config: InternalAxiosRequestConfig): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(AxiosHeaders.from(config.headers).toJSON())) {
    if (value !== undefined && value !== null && (value as unknown) !== false) out[name] = String(value);
  }
  return out;
}

/** Sends a request and gives its reply; fails with `FETCH_FAILED` when the transfer fails. */
export type DownloadSender = (request: DownloadRequest, signal: AbortSignal) => Promise<DownloadReply>;

/** An adapter of the core's client over `send`. */
export function downloadAdapter(send: DownloadSender) {
  return async (config: InternalAxiosRequestConfig): Promise<AxiosResponse> => {
    const controller = new AbortController();
    // The limit covers the whole transfer: reading the stream fails once it passes.
    if (config.timeout) setTimeout(() => controller.abort(), config.timeout);
    let reply: DownloadReply;
    try {
      reply = await send(
        { url: axios.getUri(config), method: (config.method ?? 'get').toUpperCase(), headers: sentHeaders(config) },
        controller.signal,
      );
    } catch (err) {
      if ((err as Error)?.name !== FETCH_FAILED) throw err;
      // The request went out and no reply came: marked as sent, as the client's own requests are.
      const sent = { url: config.url };
      throw controller.signal.aborted
        ? new AxiosError(`timeout of ${config.timeout}ms exceeded`, AxiosError.ECONNABORTED, config, sent)
        : new AxiosError('Network Error', AxiosError.ERR_NETWORK, config, sent);
    }
    const response: AxiosResponse = {
      data: reply.body,
      status: reply.status,
      statusText: reply.statusText,
      headers: AxiosHeaders.from(reply.headers),
      config,
      request: null,
    };
    const valid = config.validateStatus ? config.validateStatus(reply.status) : reply.status >= 200 && reply.status < 300;
    if (valid) return response;
    const text = reply.errorText ?? '';
    let data: unknown = text;
    try {
      data = JSON.parse(text);
    } catch {
      // not JSON: the text itself
    }
    throw new AxiosError(
      `Request failed with status code ${reply.status}`,
      reply.status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
      config,
      null,
      { ...response, data },
    );
  };
}

/** The page's own sending: the reply's body stays a stream, read by the caller. */
export const sendOnPage: DownloadSender = (request, signal) => sendDownload(request, signal, async (body) => body);

export const streamingAdapter = downloadAdapter(sendOnPage);
