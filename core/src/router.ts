import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { authUser, type Core, type UserRow } from './context';

export type Handler = (request: FastifyRequest, user: UserRow, reply: FastifyReply) => unknown;
export type PublicHandler = (request: FastifyRequest, reply: FastifyReply) => unknown;

type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

/** Route table of one endpoint family: every route needs a valid session unless declared public. */
export class Router {
  constructor(
    readonly app: FastifyInstance,
    readonly core: Core,
  ) {}

  private add(method: Method, url: string, handler: Handler, bodyLimit?: number) {
    const users = new WeakMap<FastifyRequest, UserRow>();
    this.app.route({
      method,
      url,
      bodyLimit,
      // The token is checked before the body is read: a request without a valid session
      // is refused at once instead of making the core receive and parse its body first.
      onRequest: async (request) => {
        users.set(request, authUser(this.core, request));
      },
      handler: async (request, reply) => {
        const user = users.get(request) ?? authUser(this.core, request);
        const result = await handler(request, user, reply);
        return result === undefined ? { status: 'ok' } : result;
      },
    });
  }

  get = (url: string, h: Handler) => this.add('GET', url, h);
  post = (url: string, h: Handler, bodyLimit?: number) => this.add('POST', url, h, bodyLimit);
  put = (url: string, h: Handler) => this.add('PUT', url, h);
  patch = (url: string, h: Handler) => this.add('PATCH', url, h);
  delete = (url: string, h: Handler) => this.add('DELETE', url, h);

  publicRoute(method: Method, url: string, handler: PublicHandler) {
    this.app.route({ method, url, handler: async (request, reply) => handler(request, reply) });
  }
}
