// The page's side of a document downloaded and opened by a crypto worker (the worker's side is
// workerJobs.ts): the download is asked for on the worker the crypto service's pool picks, the key
// blocks come back while the content still arrives, and the sealed content stays in the worker,
// kept apart from the envelope the page holds (`heldContentOf`) until it is opened there, taken
// back, or released.

import type { PlainRequest } from '../sender/sender';
import type { EarlyKey, KeyBlocks } from './earlyKey';
import type { DocumentReply, DocumentRequest, FetchedInWorker, OpenedDocument } from './workerJobs';

/** What a document in a worker needs of the pool's worker it runs on. */
export interface WorkerChannel {
  /** Sends a request that is answered; `make` gets the request's id; notices go to `notice`. */
  ask(make: (id: number) => DocumentRequest, transfer?: Transferable[], notice?: (reply: DocumentReply) => void): Promise<DocumentReply>;
  /** Sends a request that is not answered (nothing once the worker stopped). */
  tell(request: DocumentRequest, transfer?: Transferable[]): void;
  /** Whether the worker stopped for good. */
  stopped(): boolean;
}

/** A downloaded envelope's reply; a content kept by the worker is `heldContentOf` its body. */
export interface FetchedEnvelope extends Omit<FetchedInWorker, 'held'> {}

/** Takes an envelope's key blocks; may give the file's key unwrapped from them (null: none). */
export type KeyBlocksHandler = (keys: KeyBlocks) => Promise<Uint8Array | null> | void;

/** An envelope's sealed content kept by a crypto worker: opened there, or taken back. */
export interface HeldContent {
  /** Opens the content with the data key (zero-filled there) and hashes the file. */
  open(dataKey: Uint8Array, nonce: string | null): Promise<OpenedDocument>;
  /** The sealed content's base64 as ASCII bytes, for the core's decryption. */
  take(): Promise<Uint8Array>;
  release(): void;
  /** The file's key, unwrapped while the content arrived (see earlyKey.ts). */
  earlyKey?: EarlyKey;
}

const held = new WeakMap<object, HeldContent>();

/** The content a crypto worker keeps for `envelope`, if it keeps one. */
export const heldContentOf = (envelope: object | null | undefined): HeldContent | undefined => (envelope ? held.get(envelope) : undefined);

/** Jobs are numbered across the page: a worker tells its documents apart by them. */
let nextJob = 1;

/** A content kept by the worker under `job`. */
const heldContent = (worker: WorkerChannel, job: number): HeldContent => ({
  async open(dataKey, nonce) {
    // The key is moved, not copied: the worker zero-fills the only copy once used.
    return (await worker.ask((id) => ({ kind: 'document-open', id, job, dataKey, nonce }), [dataKey.buffer])).value as OpenedDocument;
  },
  async take() {
    return (await worker.ask((id) => ({ kind: 'document-content', id, job }))).value as Uint8Array;
  },
  release() {
    worker.tell({ kind: 'document-release', job });
  },
});

/**
 * Downloads an envelope in `worker`, which keeps its sealed content. The key blocks go to
 * `onKeyBlocks` while the content still arrives; the file's key it gives back (a copy, moved to
 * the worker) starts the content's opening there as the content comes.
 */
export async function fetchInWorker(
  worker: WorkerChannel,
  request: PlainRequest,
  signal?: AbortSignal,
  onKeyBlocks?: KeyBlocksHandler,
): Promise<FetchedEnvelope> {
  const job = nextJob++;
  let downloading = true;
  const abort = () => worker.tell({ kind: 'document-abort', job });
  signal?.addEventListener('abort', abort);
  try {
    const notice = (n: DocumentReply) => {
      // The file's key, once unwrapped, goes to the worker while the content arrives.
      void onKeyBlocks?.(n.keyBlocks!)?.then((key) => {
        if (!key) return;
        if (worker.stopped() || !downloading) return void key.fill(0);
        worker.tell({ kind: 'document-key', job, dataKey: key }, [key.buffer]);
      });
    };
    const { held: keeps, ...reply } = (await worker.ask((id) => ({ kind: 'document-fetch', id, job, request }), [], notice)).value as FetchedInWorker;
    if (keeps && reply.body?.content_encryption) held.set(reply.body, heldContent(worker, job));
    return reply;
  } finally {
    downloading = false;
    signal?.removeEventListener('abort', abort);
  }
}

