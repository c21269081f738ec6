// What a crypto worker does with each request from the page (cryptoWorker.ts only wires it to
// the worker's messages, so the same functions run directly in tests). A decryption pass sends
// this node's decapsulation key once, then the messages of the pass; the key is zero-filled when
// the pass ends and at the full wipe. A worker answers its first request once warmed up.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { randomBytes } from './randomBytes';
import type { MessageContentInput } from './cryptoWorkers';
import { openMessageContent } from './pqcMessages';
import { RunKey } from './runKey';
import {
  documentJobs,
  dropDocumentJobs,
  handleDocumentRequest,
  isDocumentRequest,
  takeMarks,
  type DocumentJobs,
  type DocumentReply,
  type DocumentRequest,
  type WorkerMarks,
} from '../opening';

export type WorkerRequest =
  | { kind: 'hello' }
  | { kind: 'key'; pass: number; secretKey: Uint8Array }
  | { kind: 'open'; id: number; pass: number; input: MessageContentInput }
  | { kind: 'open-many'; id: number; pass: number; inputs: MessageContentInput[] }
  | { kind: 'close'; pass: number }
  | { kind: 'wipe' };

/** A message's text, or the error's name and message. */
export interface Opened {
  text?: string;
  error?: { name: string; message: string };
}

/**
 * The reply to `hello` (id 0) and to each request with an id: its result, or the error's name and
 * message; or a notice ahead of a document's reply (see DocumentReply).
 */
export interface WorkerReply extends Opened, DocumentReply {
  id: number;
  /** The texts of `open-many`, in the order of its messages. */
  results?: Opened[];
  /** The benchmarks' marks of the steps the worker took meanwhile. */
  marks?: WorkerMarks;
}

/** The decapsulation keys a worker holds, one per running pass. */
export type WorkerKeys = Map<number, RunKey>;

/** The error a request meets when its pass's key is gone (closed or wiped). */
export const KEY_GONE = 'MessageKeysWiped';

function forget(keys: WorkerKeys, pass: number): void {
  keys.get(pass)?.wipe();
  keys.delete(pass);
}

/** Rounds of the warm-up: enough for the script engine to compile the decapsulation fully. */
export const WARM_UP_ROUNDS = 40;

/**
 * Runs decapsulations under a throw-away key pair, so that the first pass does not pay for the
 * engine's compiling of a fresh thread (several times slower until then). Nothing of it is kept.
 */
export function warmUp(rounds = WARM_UP_ROUNDS): void {
  const seed = randomBytes(64);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const runKey = new RunKey(secretKey);
  for (let i = 0; i < rounds; i += 1) {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey);
    const opened = runKey.decapsulate(cipherText);
    for (const bytes of [sharedSecret, opened]) bytes.fill(0);
  }
  runKey.wipe();
  seed.fill(0);
}

const errorOf = (err: unknown): Opened => {
  const e = err instanceof Error ? err : new Error(String(err));
  return { error: { name: e.name, message: e.message } };
};
const failed = (id: number, err: unknown): WorkerReply => ({ id, ...errorOf(err) });

/** Opens one message under the key of `pass`; a closed or wiped key fails with `KEY_GONE`. */
async function openUnder(keys: WorkerKeys, pass: number, input: MessageContentInput): Promise<Opened> {
  const held = () => {
    const key = keys.get(pass);
    if (!key) throw Object.assign(new Error('The decryption key was wiped'), { name: KEY_GONE });
    return key;
  };
  try {
    return { text: await openMessageContent(held, input) };
  } catch (err) {
    return errorOf(err);
  }
}

/** Everything a worker holds: the keys of running passes and the documents being opened. */
export interface WorkerState {
  keys: WorkerKeys;
  jobs: DocumentJobs;
}

export const workerState = (): WorkerState => ({ keys: new Map(), jobs: documentJobs() });

/**
 * Handles any request: its reply (if it has one) and the buffers the reply moves to the page.
 * Notices sent before the reply (see WorkerReply.keyBlocks) go to `notify`.
 */
export async function handleAnyRequest(
  state: WorkerState,
  request: WorkerRequest | DocumentRequest,
  notify?: (notice: WorkerReply) => void,
): Promise<{ reply: WorkerReply; transfer: ArrayBuffer[] } | null> {
  if (!isDocumentRequest(request)) {
    if (request.kind === 'wipe') dropDocumentJobs(state.jobs);
    const reply = await handleWorkerRequest(state.keys, request);
    return reply ? { reply, transfer: [] } : null;
  }
  const id = 'id' in request ? request.id : 0;
  try {
    const result = await handleDocumentRequest(state.jobs, request, notify && ((noticeId, keyBlocks) => notify({ id: noticeId, keyBlocks })));
    return result && id ? { reply: { id, value: result.value, marks: takeMarks() }, transfer: result.transfer ?? [] } : null;
  } catch (err) {
    return id ? { reply: failed(id, err), transfer: [] } : null;
  }
}

/** Handles one request; `open`, `open-many` and `hello` answer, the others only change the held keys. */
export async function handleWorkerRequest(keys: WorkerKeys, request: WorkerRequest): Promise<WorkerReply | null> {
  switch (request.kind) {
    case 'hello':
      warmUp();
      return { id: 0 };
    case 'key':
      forget(keys, request.pass);
      keys.set(request.pass, new RunKey(request.secretKey));
      return null;
    case 'close':
      forget(keys, request.pass);
      return null;
    case 'wipe':
      for (const pass of [...keys.keys()]) forget(keys, pass);
      return null;
    case 'open':
      return { id: request.id, ...(await openUnder(keys, request.pass, request.input)) };
    case 'open-many':
      // All started at once: the decapsulations run back to back while the AES-GCM openings of
      // the ones before complete.
      return { id: request.id, results: await Promise.all(request.inputs.map((input) => openUnder(keys, request.pass, input))) };
    default:
      return null;
  }
}
