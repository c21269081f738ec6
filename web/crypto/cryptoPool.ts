// A small pool of crypto workers for the chat's decryption passes: each pass sends every worker
// a copy of the decapsulation key, spreads its messages over them and has the copies zero-filled
// when it ends. The pool is used only once every worker has answered its first request; until
// then, and for good when the web view refuses a worker, passes run on the page's thread.

import { KEY_GONE, type WorkerReply, type WorkerRequest } from './cryptoWorkerCore';
import { MessageKeysWiped, type MessageContentInput, type MessageWorkers, type WorkerPass } from './pqcCrypto';

/** What the pool needs of a worker (a real Worker, or a stand-in in tests). */
export interface WorkerLike {
  postMessage(message: WorkerRequest): void;
  addEventListener(type: 'message', listener: (e: MessageEvent<WorkerReply>) => void): void;
  addEventListener(type: 'error', listener: (e: Event) => void): void;
  terminate(): void;
}

interface Pending {
  resolve(text: string): void;
  reject(err: Error): void;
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

export function createCryptoPool(spawn: () => WorkerLike, size: number): MessageWorkers {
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
          if (members.every((m) => m.ready)) globalThis.performance?.mark?.('velmora-crypto-workers:ready');
          return;
        }
        const pending = member.pending.get(reply.id);
        if (!pending) return;
        member.pending.delete(reply.id);
        if (reply.error) pending.reject(failure(reply.error));
        else pending.resolve(reply.text ?? '');
      });
      member.worker.addEventListener('error', fail);
      members.push(member);
      member.worker.postMessage({ kind: 'hello' });
    }
  } catch {
    fail();
  }

  const usable = () => !broken && members.length > 0 && members.every((m) => m.ready);

  return {
    open(secretKey: Uint8Array): WorkerPass | null {
      if (!usable()) return null;
      const pass = nextPass++;
      // Each worker gets its own copy (a transfer would take the page's one away).
      for (const m of members) m.worker.postMessage({ kind: 'key', pass, secretKey: secretKey.slice() });
      return {
        lanes: members.length * 4,
        open(input: MessageContentInput): Promise<string> {
          if (broken) return Promise.reject(new Error('Crypto worker stopped'));
          const member = members.reduce((a, b) => (b.pending.size < a.pending.size ? b : a));
          const id = nextId++;
          return new Promise<string>((resolve, reject) => {
            member.pending.set(id, { resolve, reject });
            member.worker.postMessage({ kind: 'open', id, pass, input });
          });
        },
        close() {
          if (!broken) for (const m of members) m.worker.postMessage({ kind: 'close', pass });
        },
      };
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
export function startCryptoPool(): MessageWorkers | undefined {
  if (typeof Worker === 'undefined') return undefined;
  const spawn = () => new Worker(new URL('./cryptoWorker.ts', import.meta.url), { type: 'module' });
  return createCryptoPool(spawn, poolSize(globalThis.navigator?.hardwareConcurrency));
}
