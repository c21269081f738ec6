// A crypto worker run in the test's own process: requests and replies cross as structured clones
// (with their transfers), a turn later, as they do between the page and a real worker.

import { vi } from 'vitest';
import type { WorkerLike } from '../cryptoPool';
import { handleAnyRequest, workerState, type WorkerRequest } from '../cryptoWorkerCore';
import type { DocumentRequest } from '../../opening';
import { PqcCryptoService } from '../pqcCrypto';
import { memoryKeyStore } from './memoryKeyStore';

/** A stand-in worker; `refuse` makes it fail to load, as a web view that refuses workers does. */
export function standInWorker(refuse = false) {
  const state = workerState();
  const listeners: Record<string, Array<(e: never) => void>> = { message: [], error: [] };
  const worker = {
    keys: state.keys,
    jobs: state.jobs,
    state,
    /** Every request the worker received, as it received it. */
    received: [] as Array<WorkerRequest | DocumentRequest>,
    terminate: vi.fn(),
    addEventListener: (type: string, listener: (e: never) => void) => listeners[type].push(listener),
    postMessage(request: WorkerRequest | DocumentRequest, transfer: Transferable[] = []) {
      const copy = structuredClone(request, { transfer });
      const handled = new Promise<void>((resolve) =>
        setTimeout(async () => {
          try {
            if (refuse) return listeners.error.forEach((l) => l(new Event('error') as never));
            worker.received.push(copy);
            const send = (reply: unknown, transfer: Transferable[] = []) =>
              listeners.message.forEach((l) => l({ data: structuredClone(reply, { transfer }) } as never));
            const answer = await handleAnyRequest(state, copy, (notice) => send(notice));
            if (answer) send(answer.reply, answer.transfer);
          } finally {
            resolve();
          }
        }),
      );
      handling.add(handled);
      void handled.then(() => handling.delete(handled));
    },
  };
  return worker as typeof worker & WorkerLike;
}

/** The requests the stand-in workers are still handling. */
const handling = new Set<Promise<void>>();

/**
 * Waits until every stand-in worker has handled all it was sent, and the page has taken the
 * replies without sending more.
 */
export async function settle(): Promise<void> {
  do {
    await Promise.all(handling);
    // The page's reactions to the last replies run before the next task.
    await new Promise((resolve) => setTimeout(resolve, 0));
  } while (handling.size > 0);
}

/** A crypto service whose key record lives in memory, standing in for one node. */
export function memoryNode(id: string) {
  const service = new PqcCryptoService({ keyStore: memoryKeyStore() });
  return { id, service, keys: () => service.ensureKeys() };
}
export type MemoryNode = ReturnType<typeof memoryNode>;
