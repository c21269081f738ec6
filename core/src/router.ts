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
    this.app.route({
      method,
      url,
      bodyLimit,
      handler: async (request, reply) => {
        const user = authUser(this.core, request);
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
