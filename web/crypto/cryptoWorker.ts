// The crypto worker: runs the requests of cryptoWorkerCore.ts off the page's thread.

import { handleAnyRequest, workerState, type WorkerRequest } from './cryptoWorkerCore';
import type { DocumentRequest } from '../opening';

const state = workerState();
const scope = self as unknown as {
  onmessage: ((e: MessageEvent<WorkerRequest | DocumentRequest>) => void) | null;
  postMessage(message: unknown, transfer: Transferable[]): void;
};

scope.onmessage = (event) => {
  void handleAnyRequest(state, event.data, (notice) => scope.postMessage(notice, [])).then((answer) => {
    if (answer) scope.postMessage(answer.reply, answer.transfer);
  });
};
