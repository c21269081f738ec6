// A scripted HTTP server on 127.0.0.1 for the REST client's tests: records every request and
// answers from a table of routes, also as a broken or hostile core would (a body without end, a
// huge body, a redirect elsewhere).

import { readFile } from 'node:fs/promises';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { createGzip, constants as zlibConstants } from 'node:zlib';

export interface SeenRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: IncomingMessage['headers'];
  /** The parsed JSON body, the raw text for other bodies, undefined when there is none. */
  body: unknown;
  raw: Buffer;
  /** Arrival time (ms, monotonic). */
  at: number;
}

export interface StubReply {
  status?: number;
  body?: unknown;
  /** Answer only after this many milliseconds. */
  delayMs?: number;
  /** Answer only once this settles: an answer the test holds back until it lets it go. */
  until?: Promise<unknown>;
  /** Close the connection without answering (a network failure). */
  hangUp?: boolean;
  /** Further headers of the answer (a redirect's Location, a Content-Length that is announced). */
  headers?: Record<string, string>;
  /** After the body, blanks without end, for as long as the client reads them. */
  endless?: boolean;
  /** After the body, blanks up to this many bytes in all. */
  padTo?: number;
  /** Send the body (and its blanks) compressed with gzip: a few bytes on the wire, many once unpacked. */
  gzip?: boolean;
  /** Send the body's first `bytes` bytes, then the rest once `until` settles (a slow transfer). */
  pauseAfter?: { bytes: number; until: Promise<unknown> };
}

/** A body sent in pieces (`endless` or `padTo`): how much went out, and when the client went away. */
export interface StubStream {
  key: string;
  sent: number;
  /** Settles when the connection closes, whoever closed it. */
  closed: Promise<void>;
}

export type StubRoute = StubReply | ((req: SeenRequest) => StubReply);

export interface StubCore {
  url: string;
  requests: SeenRequest[];
  /** Sets the answer to "METHOD /path"; unknown routes answer 200 with {}. */
  route(key: string, answer: StubRoute): void;
  reset(): void;
  /** The requests sent to "METHOD /path". */
  sent(key: string): SeenRequest[];
  /** The bodies sent in pieces, in the order they started. */
  streams: StubStream[];
  close(): Promise<void>;
}

function parseBody(raw: Buffer, type: string | undefined): unknown {
  if (raw.length === 0) return undefined;
  const text = raw.toString('utf8');
  if (type?.includes('application/json')) return JSON.parse(text);
  return text;
}

const BLANKS = Buffer.alloc(64 * 1024, 0x20);

/** Where a body in pieces is written: the reply itself, or a gzip stream in front of it. */
interface PieceSink {
  write(piece: Buffer | string): boolean;
  end(piece?: Buffer | string): void;
  once(event: 'drain', go: () => void): unknown;
}

/**
 * Writes blanks after the body until `total` bytes went out (or without end), minding the client's
 * pace; `sent` counts the bytes before any compression.
 */
function pump(res: ServerResponse, out: PieceSink, stream: StubStream, total: number): void {
  const more = () => {
    while (!res.destroyed && stream.sent < total) {
      const piece = BLANKS.subarray(0, Math.min(BLANKS.length, total - stream.sent));
      stream.sent += piece.length;
      if (!out.write(piece)) return void out.once('drain', more);
    }
    if (!res.destroyed) out.end();
  };
  more();
}

/** A gzip stream that writes into `res` and ends with it; a client gone away ends it too. */
function gzipInto(res: ServerResponse): PieceSink {
  const zip = createGzip({ level: zlibConstants.Z_BEST_SPEED });
  zip.pipe(res);
  res.once('close', () => zip.destroy());
  return zip;
}

export interface StubOptions {
  /** Serves this built page for GET requests outside /api (a page served by the core itself). */
  staticDir?: string;
  /** Lets any origin's page call it, as an origin that wants the page's requests would. */
  anyOrigin?: boolean;
  /** The loopback port to listen on (a free one when not given). */
  port?: number;
}

const PAGE_TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

/** A file of the built page, or null. */
async function pageFile(dir: string, path: string): Promise<{ type: string; bytes: Buffer } | null> {
  const file = normalize(join(dir, path === '/' ? 'index.html' : path));
  if (!file.startsWith(normalize(dir))) return null;
  const bytes = await readFile(file).catch(() => null);
  return bytes && { type: PAGE_TYPES[extname(file)] ?? 'application/octet-stream', bytes };
}

const ANY_ORIGIN = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
  'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE',
};

export async function startStubCore(options: StubOptions = {}): Promise<StubCore> {
  const routes = new Map<string, StubRoute>();
  const requests: SeenRequest[] = [];
  const streams: StubStream[] = [];
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      const raw = Buffer.concat(chunks);
      const seen: SeenRequest = {
        method: req.method ?? '',
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body: parseBody(raw, req.headers['content-type']),
        raw,
        at: performance.now(),
      };
      requests.push(seen);
      if (options.anyOrigin) {
        for (const [name, value] of Object.entries(ANY_ORIGIN)) res.setHeader(name, value);
        if (seen.method === 'OPTIONS') return void res.writeHead(204).end();
      }
      if (options.staticDir && seen.method === 'GET' && !seen.path.startsWith('/api/')) {
        void pageFile(options.staticDir, seen.path).then((file) => {
          if (!file) return void res.writeHead(404).end();
          res.writeHead(200, { 'content-type': file.type }).end(file.bytes);
        });
        return;
      }
      const route = routes.get(`${seen.method} ${seen.path}`);
      const answer = (typeof route === 'function' ? route(seen) : route) ?? {};
      const send = () => {
        if (res.destroyed) return;
        if (answer.hangUp) return void res.socket?.destroy();
        const body = answer.body === undefined ? {} : answer.body;
        const text = typeof body === 'string' ? body : JSON.stringify(body);
        res.writeHead(answer.status ?? 200, {
          'content-type': typeof body === 'string' ? 'text/plain' : 'application/json',
          ...(answer.gzip ? { 'content-encoding': 'gzip' } : {}),
          ...answer.headers,
        });
        if (answer.pauseAfter) {
          const bytes = Buffer.from(text);
          res.write(bytes.subarray(0, answer.pauseAfter.bytes));
          return void answer.pauseAfter.until.finally(() => res.end(bytes.subarray(answer.pauseAfter!.bytes)));
        }
        const out = answer.gzip ? gzipInto(res) : res;
        if (!answer.endless && answer.padTo === undefined) return void out.end(text);
        const stream: StubStream = { key: `${seen.method} ${seen.path}`, sent: Buffer.byteLength(text), closed: new Promise((r) => res.once('close', r)) };
        streams.push(stream);
        out.write(text);
        pump(res, out, stream, answer.endless ? Infinity : answer.padTo!);
      };
      if (answer.until) void answer.until.finally(send);
      else if (answer.delayMs) setTimeout(send, answer.delayMs);
      else send();
    });
  });
  await new Promise<void>((resolve) => server.listen(options.port ?? 0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    streams,
    route: (key, answer) => void routes.set(key, answer),
    reset: () => {
      routes.clear();
      requests.length = 0;
      streams.length = 0;
    },
    sent: (key) => requests.filter((r) => `${r.method} ${r.path}` === key),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
