import Fastify, { type FastifyInstance, type FastifyReply, type FastifyRequest } from 'fastify';
import { mkdirSync, readFileSync, writeFileSync, existsSync, chmodSync, openSync, closeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { openDatabase } from './db';
import { ContentStore } from './contentStore';
import { bodyOf, DEFAULT_SETTINGS, HttpError, text, type Core, type CoreSettings } from './context';
import { Router } from './router';
import { accountRoutes } from './accounts';
import { nodeRoutes } from './nodes';
import { friendRoutes } from './friends';
import { createCompany, documentRoutes } from './documents';
import { meshRoutes } from './mesh';
import { DEFAULT_DICTATION, type DictationSettings } from './dictation';
import { callRoutes } from './calls';
import { quorumRoutes, quorumTestRoutes } from './quorum';
import { TestControl, testRoutes } from './testControl';
import { staticRoutes } from './static';

export const DEFAULT_ORIGINS = ['velmora://app', 'http://127.0.0.1:5173', 'http://localhost:5173'];

export interface CoreOptions {
  /** Data folder; in test mode without one the database lives in memory. */
  dataDir?: string;
  testMode?: boolean;
  allowOrigins?: string[];
  staticDir?: string;
  settings?: Partial<CoreSettings>;
  dictation?: Partial<DictationSettings>;
  log?: (line: string) => void;
}

export interface BuiltCore {
  app: FastifyInstance;
  core: Core;
}

/** Reads a 32-byte key from the data folder, creating it (owner-only) on first start. */
function folderKey(dir: string, name: string): Uint8Array {
  const file = join(dir, name);
  if (!existsSync(file)) {
    writeFileSync(file, randomBytes(32).toString('hex'), { mode: 0o600 });
  }
  chmodSync(file, 0o600);
  return new Uint8Array(Buffer.from(readFileSync(file, 'utf8').trim(), 'hex'));
}

/**
 * The data folder (0700) and the database file with its journal files (0600) are the owner's
 * alone, also when the folder or the file existed before. Returns the database file's path.
 */
function ownerOnlyDatabase(dir: string): string {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  chmodSync(dir, 0o700);
  const file = join(dir, 'velmora-core.sqlite');
  // Created here first, so that SQLite never makes it with the default mode; its journal files
  // take the mode of the database file.
  closeSync(openSync(file, 'a', 0o600));
  for (const path of [file, `${file}-wal`, `${file}-shm`, `${file}-journal`]) {
    if (existsSync(path)) chmodSync(path, 0o600);
  }
  return file;
}

export function buildCore(options: CoreOptions = {}): BuiltCore {
  const testMode = options.testMode ?? false;
  let dbFile = ':memory:';
  let loginKey: Uint8Array = new Uint8Array(randomBytes(32));
  let escrowKey: Uint8Array = new Uint8Array(randomBytes(32));
  let dataDir: string | undefined;
  if (!testMode || options.dataDir) {
    const dir = options.dataDir ?? 'core/data';
    dataDir = dir;
    dbFile = ownerOnlyDatabase(dir);
    loginKey = folderKey(dir, 'login.key');
    escrowKey = folderKey(dir, 'escrow.key');
  }
  let clockOffset = 0;
  const core: Core = {
    db: openDatabase(dbFile),
    settings: { ...DEFAULT_SETTINGS, ...options.settings },
    dictation: { ...DEFAULT_DICTATION, ...options.dictation },
    loginKey,
    escrowKey,
    contents: ContentStore.open(dataDir),
    testMode,
    now: () => Date.now() + clockOffset,
    log: options.log ?? ((line) => console.log(line)),
    issuedEnrollTokens: [],
  };

  const origins = new Set([...DEFAULT_ORIGINS, ...(options.allowOrigins ?? [])]);
  const allowOrigin = (request: FastifyRequest, reply: FastifyReply) => {
    const origin = request.headers.origin;
    if (origin && origins.has(origin)) {
      reply.header('Access-Control-Allow-Origin', origin);
      reply.header('Access-Control-Expose-Headers', 'Content-Type, Content-Length, Content-Range, ETag');
    }
    reply.header('Vary', 'Origin');
  };
  const app = Fastify({
    logger: false,
    bodyLimit: 2 * 1024 * 1024,
    forceCloseConnections: true,
    // A path that cannot be decoded is refused before any hook runs: it gets the same CORS and detail as every other refusal.
    frameworkErrors: (_error, request, reply) => {
      const plain = reply as unknown as FastifyReply;
      allowOrigin(request as unknown as FastifyRequest, plain);
      plain.code(400).send({ detail: 'Richiesta non valida.', message: 'Richiesta non valida.' });
    },
  });

  // CORS on every reply, refusals and errors included.
  app.addHook('onRequest', async (request, reply) => {
    allowOrigin(request, reply);
    if (request.method === 'OPTIONS') {
      reply.header('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
      reply.header('Access-Control-Allow-Headers', 'Authorization, Content-Type, Accept, X-Requested-With, Range, If-Match');
      reply.header('Access-Control-Max-Age', '600');
      return reply.code(204).send();
    }
  });

  const control = testMode ? new TestControl(core) : undefined;
  if (control) control.install(app, (ms) => (clockOffset += ms));

  app.setErrorHandler((error: Error & { statusCode?: number }, request: FastifyRequest, reply: FastifyReply) => {
    if (error instanceof HttpError) {
      return reply.code(error.status).send({ detail: error.detail, message: error.detail, ...error.extra });
    }
    let status = error.statusCode && error.statusCode >= 400 && error.statusCode < 600 ? error.statusCode : 500;
    // A heartbeat is never answered 400: the page forgets its node on 400.
    if (status === 400 && request.url.startsWith('/api/node-enrollment/heartbeat')) status = 422;
    if (status >= 500) core.log(`Errore interno su ${request.method} ${request.url.split('?')[0]}: ${error.message}`);
    const detail = status >= 500 ? 'Errore interno del core.' : status === 413 ? 'Richiesta troppo grande.' : 'Richiesta non valida.';
    return reply.code(status).send({ detail, message: detail });
  });

  app.setNotFoundHandler((_request, reply) => reply.code(404).send({ detail: 'Risorsa non trovata.', message: 'Risorsa non trovata.' }));

  const router = new Router(app, core);
  accountRoutes(router);
  nodeRoutes(router);
  friendRoutes(router);
  documentRoutes(router);
  meshRoutes(router);
  callRoutes(router);
  quorumRoutes(router);
  if (control) {
    testRoutes(app, control, [
      (a) =>
        a.post('/__test/organizations', async (request) => {
          const body = bodyOf(request);
          const emails = Array.isArray(body.member_emails) ? body.member_emails.map(String) : [];
          return { company: createCompany(core, text(body, 'name') || 'Organizzazione di test', emails) };
        }),
      (a) => quorumTestRoutes(a, core),
    ]);
  }
  if (options.staticDir) staticRoutes(app, options.staticDir);

  app.addHook('onClose', async () => {
    core.db.close();
    core.contents.close();
  });
  return { app, core };
}
