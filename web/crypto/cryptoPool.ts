// A small pool of crypto workers for the chat's decryption passes and the openings of large
// documents: each pass sends every worker a copy of the decapsulation key, spreads its messages
// over them (each worker gets its share in one request) and has the copies zero-filled when it
// ends; a document goes to the least busy worker (web/opening does its part). The pool is used
// only once every worker has answered its first request; until then, and for good when the web
// view refuses a worker, passes and documents run on the page's thread.

import { fetchInWorker, putMarks, workersReady, type DocumentRequest, type FetchedEnvelope, type KeyBlocksHandler, type PlainRequest, type WorkerChannel } from '../opening';
import type { CryptoWorkers, MessageContentInput, WorkerPass } from './cryptoWorkers';
import { KEY_GONE, type Opened, type WorkerReply, type WorkerRequest } from './cryptoWorkerCore';
import { MessageKeysWiped } from './pqcMessages';

/** What the pool needs of a worker (a real Worker, or a stand-in in tests). */
export interface WorkerLike {
  postMessage(message: WorkerRequest | DocumentRequest, transfer?: Transferable[]): void;
  addEventListener(type: 'message', listener: (e: MessageEvent<WorkerReply>) => void): void;
  addEventListener(type: 'error', listener: (e: Event) => void): void;
  terminate(): void;
}

interface Pending {
  resolve(reply: WorkerReply): void;
  reject(err: Error): void;
  /** Takes the notices that come before the reply. */
  notice?(reply: WorkerReply): void;
}

interface Member {
  worker: WorkerLike;
  ready: boolean;
  pending: Map<number, Pending>;
}

/** Workers for a machine of `cores` cores: one core is left to the page, at most four. */
export const poolSize = (cores: number | undefined) => Math.max(1, Math.min(4, (cores ?? 2) - 1));

function failure(error: NonNullable<WorkerReply['error']>): Error {
  if (error.name === KEY_GONE) return new MessageKeysWiped();
  const err = new Error(error.message);
  err.name = error.name;
  return err;
}

const textOrFailure = (opened: Opened): string | Error => (opened.error ? failure(opened.error) : (opened.text ?? ''));

/** `count` items cut into `parts` runs in order, their lengths differing by one at most. */
export function shares(count: number, parts: number): Array<[start: number, end: number]> {
  const out: Array<[number, number]> = [];
  for (let i = 0, start = 0; i < parts; i++) {
    const end = start + Math.floor(count / parts) + (i < count % parts ? 1 : 0);
    out.push([start, end]);
    start = end;
  }
  return out;
}

export function createCryptoPool(spawn: () => WorkerLike, size: number): CryptoWorkers {
  let broken = false;
  let nextId = 1;
  let nextPass = 1;
  const members: Member[] = [];

  const fail = () => {
    broken = true;
    for (const m of members) {
      for (const p of m.pending.values()) p.reject(new Error('Crypto worker stopped'));
      m.pending.clear();
      m.worker.terminate();
    }
  };

  try {
    for (let i = 0; i < size; i++) {
      const member: Member = { worker: spawn(), ready: false, pending: new Map() };
      member.worker.addEventListener('message', (e) => {
        const reply = e.data;
        if (reply.id === 0) {
          member.ready = true;
          if (members.every((m) => m.ready)) workersReady();
          return;
        }
        putMarks(reply.marks);
        const pending = member.pending.get(reply.id);
        if (!pending) return;
        if (reply.keyBlocks) return pending.notice?.(reply);
        member.pending.delete(reply.id);
        if (reply.error) pending.reject(failure(reply.error));
        else pending.resolve(reply);
      });
      member.worker.addEventListener('error', fail);
      members.push(member);
      member.worker.postMessage({ kind: 'hello' });
    }
  } catch {
    fail();
  }

  const usable = () => !broken && members.length > 0 && members.every((m) => m.ready);

  /** Sends a request that is answered; `make` gets the request's id. */
  const ask = (
    member: Member,
    make: (id: number) => WorkerRequest | DocumentRequest,
    transfer: Transferable[] = [],
    notice?: Pending['notice'],
  ) => {
    if (broken) return Promise.reject(new Error('Crypto worker stopped'));
    const id = nextId++;
    return new Promise<WorkerReply>((resolve, reject) => {
      member.pending.set(id, { resolve, reject, notice });
      member.worker.postMessage(make(id), transfer);
    });
  };
  const leastBusy = () => members.reduce((a, b) => (b.pending.size < a.pending.size ? b : a));

  /** A worker as a document's opening uses it. */
  const channel = (member: Member): WorkerChannel => ({
    ask: (make, transfer, notice) => ask(member, make, transfer, notice),
    tell: (request, transfer = []) => {
      if (!broken) member.worker.postMessage(request, transfer);
    },
    stopped: () => broken,
  });

  return {
    open(secretKey: Uint8Array): WorkerPass | null {
      if (!usable()) return null;
      const pass = nextPass++;
      // Each worker gets its own copy (a transfer would take the page's one away).
      for (const m of members) m.worker.postMessage({ kind: 'key', pass, secretKey: secretKey.slice() });
      return {
        async open(input: MessageContentInput): Promise<string> {
          const reply = await ask(leastBusy(), (id) => ({ kind: 'open', id, pass, input }));
          return reply.text ?? '';
        },
        async openMany(inputs: MessageContentInput[]): Promise<Array<string | Error>> {
          const replies = await Promise.all(
            shares(inputs.length, members.length).flatMap(([start, end], i) =>
              end > start ? [ask(members[i], (id) => ({ kind: 'open-many', id, pass, inputs: inputs.slice(start, end) }))] : [],
            ),
          );
          return replies.flatMap((reply) => (reply.results ?? []).map(textOrFailure));
        },
        close() {
          if (!broken) for (const m of members) m.worker.postMessage({ kind: 'close', pass });
        },
      };
    },
    fetchEnvelope(request: PlainRequest, signal?: AbortSignal, onKeyBlocks?: KeyBlocksHandler): Promise<FetchedEnvelope> | null {
      return usable() ? fetchInWorker(channel(leastBusy()), request, signal, onKeyBlocks) : null;
    },
    wipe() {
      // Nothing opened under a wiped key reaches the page, also what a worker finished meanwhile.
      for (const m of members) {
        for (const p of m.pending.values()) p.reject(new MessageKeysWiped());
        m.pending.clear();
        if (!broken) m.worker.postMessage({ kind: 'wipe' });
      }
    },
  };
}

/** The page's pool, or undefined where the web view has no module workers. */
export function startCryptoPool(spawn: () => Worker): CryptoWorkers | undefined {
  if (typeof Worker === 'undefined') return undefined;
  return createCryptoPool(spawn, poolSize(globalThis.navigator?.hardwareConcurrency));
}

/**
 * A pool whose workers start only at `start()` or at its first use: each worker is a JS VM of its
 * own running the whole worker bundle, which the sign-in form has no use for. A use that starts
 * it gets null, as any use before the workers have answered, and runs on the page's thread.
 */
export function lazyCryptoPool(make: () => CryptoWorkers | undefined): CryptoWorkers {
  let pool: CryptoWorkers | undefined;
  let started = false;
  const start = () => {
    if (!started) {
      started = true;
      pool = make();
    }
    return pool;
  };
  return {
    start,
    open: (secretKey) => start()?.open(secretKey) ?? null,
    fetchEnvelope: (request, signal, onKeyBlocks) => start()?.fetchEnvelope(request, signal, onKeyBlocks) ?? null,
    // Nothing to wipe in workers not started.
    wipe: () => pool?.wipe(),
  };
}
