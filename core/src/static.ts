import type { FastifyInstance } from 'fastify';
import { readFile, stat } from 'node:fs/promises';
import { extname, resolve, sep } from 'node:path';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

/** Serves a built page from one folder on every GET outside /api, index.html for the root. */
export function staticRoutes(app: FastifyInstance, dir: string) {
  const root = resolve(dir);
  app.get('/*', async (request, reply) => {
    const path = decodeURIComponent(request.url.split('?')[0]);
    const file = resolve(root, '.' + (path === '/' ? '/index.html' : path));
    if (file !== root && !file.startsWith(root + sep)) return reply.code(404).send({ detail: 'Risorsa non trovata.' });
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      reply.type(TYPES[extname(file)] ?? 'application/octet-stream');
      return reply.send(await readFile(file));
    } catch {
      return reply.code(404).send({ detail: 'Risorsa non trovata.' });
    }
  });
}
