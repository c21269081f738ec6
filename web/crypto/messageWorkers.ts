// What the crypto service asks of its workers (cryptoPool.ts runs them): opening messages off the
// page's thread, and downloading and keeping a large document's envelope.

import type { PlainRequest } from '../sender/sender';
import type { FetchedEnvelope } from './documentWorkerCore';
import type { EnvelopeKeyBlocks } from './envelopeFormat';
import type { KeyFields } from './pqcPrimitives';

/** What opening one message needs besides the key: its key fields for this node and its content. */
export interface MessageContentInput {
  fields: KeyFields;
  content_nonce?: string | null;
  ciphertext?: string | null;
}

/**
 * Workers that open messages off the page's thread (see cryptoPool.ts). `open` hands them a copy
 * of the decapsulation key for one pass, or returns null when they cannot take it (not started,
 * or refused by the web view): the pass then runs here.
 */
export interface MessageWorkers {
  open(secretKey: Uint8Array): WorkerPass | null;
  /**
   * Downloads an envelope in a worker, which keeps its sealed content (see `HeldContent`); null
   * when the workers cannot take it. The key blocks go to `onKeyBlocks` while the content still
   * arrives; the file's key it gives back (a copy, moved to the worker) starts the content's
   * opening there as the content comes.
   */
  fetchEnvelope(request: PlainRequest, signal?: AbortSignal, onKeyBlocks?: KeyBlocksHandler): Promise<FetchedEnvelope> | null;
  /** Zero-fills every key the workers hold; their pending openings fail with `MessageKeysWiped`. */
  wipe(): void;
  /** Starts workers started only on demand, ahead of their first use. */
  start?(): void;
}

/** Takes an envelope's key blocks; may give the file's key unwrapped from them (null: none). */
export type KeyBlocksHandler = (keys: EnvelopeKeyBlocks) => Promise<Uint8Array | null> | void;

export interface WorkerPass {
  open(input: MessageContentInput): Promise<string>;
  /** Each message's text or the error it met, in order; a wiped key fails with `MessageKeysWiped`. */
  openMany(inputs: MessageContentInput[]): Promise<Array<string | Error>>;
  close(): void;
}
