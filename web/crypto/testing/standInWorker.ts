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
      setTimeout(async () => {
        if (refuse) return listeners.error.forEach((l) => l(new Event('error') as never));
        worker.received.push(copy);
        const send = (reply: unknown, transfer: Transferable[] = []) =>
          listeners.message.forEach((l) => l({ data: structuredClone(reply, { transfer }) } as never));
        const answer = await handleAnyRequest(state, copy, (notice) => send(notice));
        if (answer) send(answer.reply, answer.transfer);
      });
    },
  };
  return worker as typeof worker & WorkerLike;
}

export const settle = () => new Promise((r) => setTimeout(r, 20));

/** A crypto service whose key record lives in memory, standing in for one node. */
export function memoryNode(id: string) {
  const service = new PqcCryptoService({ keyStore: memoryKeyStore() });
  return { id, service, keys: () => service.ensureKeys() };
}
export type MemoryNode = ReturnType<typeof memoryNode>;
