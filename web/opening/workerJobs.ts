// What a crypto worker does for the opening of a large document (the page's side is
// workerDocuments.ts): it downloads the envelope itself (the page hands it the request, its
// sign-in included, for that one request), collects and parses the body here, keeps the sealed
// content, and opens it here too (base64, AES-GCM, base64 of the file, SHA-256). The page gets
// the key blocks as soon as they are in, and may hand back the file's key while the content still
// arrives, so that the content is opened slice by slice as it comes (sealedChunks.ts); then the
// envelope without its content, then the file's bytes, moved rather than copied: the page's
// thread neither reads the body's pieces nor allocates the large buffers (in the web view both
// hold the page for long).

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { bytesToBase64 } from '../bytes/base64';
import { bulkSha256 } from '../cipher/aesGcm';
import { fetchFailed, REPLY_REFUSED, sendRequest, type CoreResponse, type PlainRequest } from '../sender/sender';
import type { KeyBlocks } from './earlyKey';
import type { ReadEnvelope } from './envelopeBody';
import { firstPart, inParts, partOf } from './envelopeParts';
import { EnvelopeStream, isStreamedEnvelope, readHead, receiveEnvelope } from './envelopeStream';
import { freeBuffer } from './freeBuffer';
import { step } from './marks';
import { HASH_WHILE_OPENING, type SealedChunks } from './sealedChunks';
import { openEnvelopeContent } from './sealedContent';

export type DocumentRequest =
  | { kind: 'document-fetch'; id: number; job: number; request: PlainRequest }
  | { kind: 'document-abort'; job: number }
  | { kind: 'document-key'; job: number; dataKey: Uint8Array }
  | { kind: 'document-open'; id: number; job: number; dataKey: Uint8Array; nonce: string | null }
  | { kind: 'document-content'; id: number; job: number }
  | { kind: 'document-release'; job: number };

/** Whether a request from the page is one of a document's. */
export const isDocumentRequest = (request: { kind: string }): request is DocumentRequest => request.kind.startsWith('document-');

/** A downloaded envelope's reply: its body is the envelope, without its content when `held`. */
export interface FetchedInWorker extends CoreResponse {
  body: ReadEnvelope | null;
  held?: boolean;
}

/** A content opened in the worker: the file's bytes (moved to the page) and its SHA-256 in hex. */
export interface OpenedDocument {
  bytes: Uint8Array;
  sha256: string;
}

/** A reply to a document request, or a notice ahead of it (the key blocks of an envelope arriving). */
export interface DocumentReply {
  value?: unknown;
  keyBlocks?: KeyBlocks;
}

/** A sealed content held: its slices, or (`text`) the ASCII bytes of its base64. */
export type HeldSealed = { sealed: SealedChunks } | { text: Uint8Array };

/** A content still arriving: its slices and the nonce before it, once the JSON before it is in. */
interface Arriving {
  sealed: SealedChunks | null;
  nonce: string | null;
}

/** Downloads running (to be stopped), contents arriving and sealed contents held, by job. */
export interface DocumentJobs {
  downloads: Map<number, AbortController>;
  arriving: Map<number, Arriving>;
  held: Map<number, HeldSealed>;
}

export const documentJobs = (): DocumentJobs => ({ downloads: new Map(), arriving: new Map(), held: new Map() });

/** Takes a held content out of `jobs`. */
function takeHeld(jobs: DocumentJobs, job: number): HeldSealed | undefined {
  const held = jobs.held.get(job);
  jobs.held.delete(job);
  return held;
}

/** Frees a held content's memory now (its buffers are the job's alone). */
function freeHeld(held: HeldSealed | undefined): void {
  if (!held) return;
  if ('sealed' in held) held.sealed.drop();
  else freeBuffer(held.text, true);
}

/** Stops every download and drops every content arriving or held (the full wipe). */
export function dropDocumentJobs(jobs: DocumentJobs): void {
  for (const download of jobs.downloads.values()) download.abort();
  jobs.downloads.clear();
  for (const arriving of jobs.arriving.values()) arriving.sealed?.drop();
  jobs.arriving.clear();
  for (const held of jobs.held.values()) freeHeld(held);
  jobs.held.clear();
}

/**
 * The file's key for a content still arriving: its opening starts now, under the nonce before the
 * content. The key given here is zero-filled; the opening keeps a copy until it ends, and the
 * page's opening must come with the same key and nonce. A key that comes once the content is in
 * is dropped: the page's opening brings it again.
 */
function openAhead(jobs: DocumentJobs, job: number, dataKey: Uint8Array): void {
  try {
    const arriving = jobs.arriving.get(job);
    if (arriving?.sealed) arriving.sealed.openAhead(dataKey, arriving.nonce);
  } finally {
    dataKey.fill(0);
  }
}

/** Tells the page the key blocks of an envelope still arriving, so that it unwraps the file's key meanwhile. */
export type KeyBlocksNotice = (keys: KeyBlocks) => void;

/**
 * Downloads and parses an envelope, in parts where the core sends parts (envelopeParts.ts), its
 * content decoded while it arrives (envelopeStream.ts); the content stays here. The key blocks
 * before the content go to `notice` as soon as they are in.
 */
async function fetchEnvelope(jobs: DocumentJobs, job: number, request: PlainRequest, notice?: KeyBlocksNotice): Promise<FetchedInWorker> {
  const download = new AbortController();
  jobs.downloads.set(job, download);
  const arriving: Arriving = { sealed: null, nonce: null };
  jobs.arriving.set(job, arriving);
  const onHead = (head: Uint8Array, sealed: SealedChunks) => {
    const { keys, nonce } = readHead(head);
    Object.assign(arriving, { sealed, nonce });
    step('head');
    if (keys && notice) notice(keys);
  };
  try {
    // The first part is asked for; a core that sends parts gets asked for the others.
    const reply = await sendRequest(firstPart(request), download.signal, async (body, length, head) => {
      try {
        const part = partOf(head.status, head.headers);
        if (!part) return await receiveEnvelope(body, length, onHead);
        const stream = new EnvelopeStream(part.total);
        stream.onHead = onHead;
        step('first-piece');
        await inParts(stream, body, request, download.signal, head, part);
        return () => stream.finish();
      } catch (err) {
        // A reply past its bound stays refused; any other break is a transfer that failed.
        throw (err as Error)?.name === REPLY_REFUSED ? err : fetchFailed();
      }
    });
    step('body-in');
    if (reply.errorText !== undefined) return { ...reply, body: null };
    // Stopped (a wipe) while the last piece came in: nothing is kept.
    if (download.signal.aborted) throw fetchFailed();
    const read = (reply.body as () => ReturnType<Awaited<ReturnType<typeof receiveEnvelope>>>)();
    const envelope = isStreamedEnvelope(read) ? read.envelope : (read as ReadEnvelope);
    const content = envelope?.content_encryption;
    if (isStreamedEnvelope(read)) jobs.held.set(job, { sealed: read.sealed });
    else if (content && content.ciphertext instanceof Uint8Array) jobs.held.set(job, { text: content.ciphertext });
    else return { ...reply, body: envelope };
    step('parsed');
    return { ...reply, body: { ...envelope, content_encryption: { ...content, ciphertext: '' } }, held: true };
  } finally {
    jobs.downloads.delete(job);
    jobs.arriving.delete(job);
    // A content that is not held (a failed download, an envelope read the ordinary way) goes.
    const held = jobs.held.get(job);
    if (arriving.sealed && !(held && 'sealed' in held && held.sealed === arriving.sealed)) arriving.sealed.drop();
  }
}


/** A reply's value and the buffers moved with it. */
export interface DocumentResult {
  value?: unknown;
  transfer?: ArrayBuffer[];
}

const owned = (bytes: Uint8Array) => (bytes.buffer instanceof ArrayBuffer ? [bytes.buffer] : []);

/** Handles one document request; undefined for those that answer nothing. */
export async function handleDocumentRequest(
  jobs: DocumentJobs,
  request: DocumentRequest,
  notice?: (id: number, keys: KeyBlocks) => void,
): Promise<DocumentResult | undefined> {
  switch (request.kind) {
    case 'document-fetch':
      return { value: await fetchEnvelope(jobs, request.job, request.request, notice && ((keys) => notice(request.id, keys))) };
    case 'document-abort':
      jobs.downloads.get(request.job)?.abort();
      return undefined;
    case 'document-key':
      openAhead(jobs, request.job, request.dataKey);
      return undefined;
    case 'document-open': {
      const sealed = takeHeld(jobs, request.job);
      try {
        // The file's buffer is its own, and moves to the page.
        const { bytes, sha256: known } = sealed && 'sealed' in sealed
          ? await sealed.sealed.open(request.dataKey, request.nonce)
          : { bytes: await openEnvelopeContent(request.dataKey, request.nonce, sealed?.text ?? new Uint8Array(0)), sha256: null };
        const hash = known ?? bytesToHex(bytes.length <= HASH_WHILE_OPENING ? sha256(bytes) : await bulkSha256(bytes, sha256));
        step('hashed');
        return { value: { bytes, sha256: hash } satisfies OpenedDocument, transfer: owned(bytes) };
      } catch (err) {
        freeHeld(sealed);
        throw err;
      } finally {
        request.dataKey.fill(0);
      }
    }
    case 'document-content': {
      // The page wants the base64's ASCII bytes (for the core's decryption).
      const held = takeHeld(jobs, request.job);
      if (!held) return { value: new Uint8Array(0) };
      if ('text' in held) return { value: held.text, transfer: owned(held.text) };
      try {
        const sealed = held.sealed.whole();
        const text = new TextEncoder().encode(bytesToBase64(sealed));
        freeBuffer(sealed);
        return { value: text, transfer: owned(text) };
      } finally {
        freeHeld(held);
      }
    }
    case 'document-release':
      freeHeld(takeHeld(jobs, request.job));
      return undefined;
  }
}
