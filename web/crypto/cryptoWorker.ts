// The crypto worker: runs the requests of cryptoWorkerCore.ts off the page's thread.

import { handleWorkerRequest, type WorkerKeys, type WorkerRequest } from './cryptoWorkerCore';

const keys: WorkerKeys = new Map();
const scope = self as unknown as { onmessage: ((e: MessageEvent<WorkerRequest>) => void) | null; postMessage(m: unknown): void };

scope.onmessage = (event) => {
  void handleWorkerRequest(keys, event.data).then((reply) => {
    if (reply) scope.postMessage(reply);
  });
};
