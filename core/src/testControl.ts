import type { FastifyInstance } from 'fastify';
import { bodyOf, HttpError, queryOf, text, type Core } from './context';

interface Fault {
  method?: string;
  path: string;
  status?: number;
  delay_ms?: number;
  body?: unknown;
  /** How many requests it still applies to; absent means until removed. */
  times?: number;
}

/** One answered request in the log the tests read. */
export interface LoggedRequest {
  method: string;
  path: string;
  query: Record<string, unknown>;
  status: number;
  body?: unknown;
  at: string;
}

const SECRET_KEYS = new Set(['password', 'current_password', 'new_password', 'token', 'access_token']);
const MAX_LOG = 2000;

/** Copies a request body for the log with secrets masked and long texts shortened. */
function loggable(value: unknown, depth = 0): unknown {
  if (typeof value === 'string') return value.length > 256 ? `${value.slice(0, 256)}…(${value.length})` : value;
  if (depth > 6 || value === null || typeof value !== 'object') return value;
  if (Buffer.isBuffer(value)) return `<${value.length} bytes>`;
  if (Array.isArray(value)) return value.slice(0, 50).map((v) => loggable(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = SECRET_KEYS.has(k) ? '***' : loggable(v, depth + 1);
  return out;
}

const matches = (f: Fault, method: string, path: string) =>
  (!f.method || f.method.toUpperCase() === method) &&
  (f.path.endsWith('*') ? path.startsWith(f.path.slice(0, -1)) : f.path === path);

/** State behind the control routes that exist only when the core runs for tests. */
export class TestControl {
  faults: Fault[] = [];
  requests: LoggedRequest[] = [];

  constructor(readonly core: Core) {}

  install(app: FastifyInstance, advanceClock: (ms: number) => void) {
    this.advanceClock = advanceClock;
    app.addHook('preHandler', async (request, reply) => {
      const path = request.url.split('?')[0];
      if (path.startsWith('/__test/') || request.method === 'OPTIONS') return;
      const fault = this.faults.find((f) => matches(f, request.method, path));
      if (!fault) return;
      if (fault.times !== undefined && --fault.times <= 0) this.faults.splice(this.faults.indexOf(fault), 1);
      if (fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
      if (fault.status) return reply.code(fault.status).send(fault.body ?? { detail: 'Errore simulato dal core di test.' });
    });
    app.addHook('onResponse', async (request, reply) => {
      const path = request.url.split('?')[0];
      if (path.startsWith('/__test/') || request.method === 'OPTIONS') return;
      this.requests.push({
        method: request.method,
        path,
        query: (request.query ?? {}) as Record<string, unknown>,
        status: reply.statusCode,
        body: request.body === undefined ? undefined : loggable(request.body),
        at: new Date().toISOString(),
      });
      if (this.requests.length > MAX_LOG) this.requests.splice(0, this.requests.length - MAX_LOG);
    });
  }

  advanceClock: (ms: number) => void = () => {};
}

export type TestRouteExtension = (app: FastifyInstance, control: TestControl) => void;

export function testRoutes(app: FastifyInstance, control: TestControl, extensions: TestRouteExtension[] = []) {
  const { core } = control;

  app.get('/__test/enroll-tokens', async (request) => {
    const email = (queryOf(request).email ?? '').trim().toLowerCase();
    const tokens = core.issuedEnrollTokens.filter((t) => !email || t.email === email);
    return { tokens: [...tokens].reverse() };
  });

  app.post('/__test/faults', async (request) => {
    const body = bodyOf(request);
    const path = text(body, 'path');
    if (!path) throw new HttpError(400, 'path is required');
    const fault: Fault = { path };
    if (text(body, 'method')) fault.method = text(body, 'method');
    if (typeof body.status === 'number') fault.status = body.status;
    if (typeof body.delay_ms === 'number') fault.delay_ms = body.delay_ms;
    if (typeof body.times === 'number') fault.times = body.times;
    if (body.body !== undefined) fault.body = body.body;
    control.faults.push(fault);
    return { faults: control.faults };
  });

  app.delete('/__test/faults', async () => {
    control.faults = [];
    return { faults: [] };
  });

  app.get('/__test/requests', async () => ({ requests: control.requests }));

  app.delete('/__test/requests', async () => {
    control.requests = [];
    return { requests: [] };
  });

  app.post('/__test/clock', async (request) => {
    const ms = bodyOf(request).advance_ms;
    if (typeof ms !== 'number' || ms < 0) throw new HttpError(400, 'advance_ms must be a non-negative number');
    control.advanceClock(ms);
    return { now: new Date(core.now()).toISOString() };
  });

  for (const extend of extensions) extend(app, control);
}
