// What the crypto service asks of its workers (cryptoPool.ts runs them): opening messages off the
// page's thread, and downloading and opening large documents (web/opening does the documents'
// part on both sides).

import type { FetchedEnvelope, KeyBlocksHandler, PlainRequest } from '../opening';
import type { KeyFields } from './pqcPrimitives';

/** What opening one message needs besides the key: its key fields for this node and its content. */
export interface MessageContentInput {
  fields: KeyFields;
  content_nonce?: string | null;
  ciphertext?: string | null;
}

/**
 * Workers that open messages and documents off the page's thread (see cryptoPool.ts). `open`
 * hands them a copy of the decapsulation key for one pass, or returns null when they cannot take
 * it (not started, or refused by the web view): the pass then runs here.
 */
export interface CryptoWorkers {
  open(secretKey: Uint8Array): WorkerPass | null;
  /**
   * Downloads an envelope in a worker, which keeps its sealed content (see heldContentOf); null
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

export interface WorkerPass {
  open(input: MessageContentInput): Promise<string>;
  /** Each message's text or the error it met, in order; a wiped key fails with `MessageKeysWiped`. */
  openMany(inputs: MessageContentInput[]): Promise<Array<string | Error>>;
  close(): void;
}
