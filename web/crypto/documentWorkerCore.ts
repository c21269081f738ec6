// What a crypto worker does for the opening of a large document: it downloads the envelope
// itself (the page hands it the request, its sign-in included, for that one request), collects
// and parses the body here, keeps the sealed content, and opens it here too (base64, AES-GCM,
// base64 of the file, SHA-256). The page gets the envelope without its content, then the file's
// bytes, moved rather than copied: the page's thread neither reads the body's pieces nor
// allocates the large buffers (in the web view both hold the page for long).

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { fetchFailed, sendDownload, type DownloadReply, type DownloadRequest } from '../api/downloadRequest';
import { readEnvelopeBody, readStreamedBody } from '../api/envelopeBody';
import { bulkSha256 } from './aesGcm';
import { openEnvelopeContent, type DocumentEnvelope } from './pqcCrypto';

export type DocumentRequest =
  | { kind: 'document-fetch'; id: number; job: number; request: DownloadRequest }
  | { kind: 'document-abort'; job: number }
  | { kind: 'document-open'; id: number; job: number; dataKey: Uint8Array; nonce: string | null }
  | { kind: 'document-content'; id: number; job: number }
  | { kind: 'document-release'; job: number };

/** A downloaded envelope's reply: its body is the envelope, without its content when `held`. */
export interface FetchedEnvelope extends DownloadReply {
  body: DocumentEnvelope | null;
  held?: boolean;
}

export interface OpenedDocument {
  bytes: Uint8Array;
  sha256: string;
}

/** Downloads running (to be stopped) and sealed contents held, by job. */
export interface DocumentJobs {
  downloads: Map<number, AbortController>;
  held: Map<number, Uint8Array>;
}

export const documentJobs = (): DocumentJobs => ({ downloads: new Map(), held: new Map() });

/** Stops every download and drops every held content (the full wipe). */
export function dropDocumentJobs(jobs: DocumentJobs): void {
  for (const download of jobs.downloads.values()) download.abort();
  jobs.downloads.clear();
  jobs.held.clear();
}

/** Downloads and parses an envelope; its content, when it is cut out as bytes, stays here. */
async function fetchEnvelope(jobs: DocumentJobs, job: number, request: DownloadRequest): Promise<FetchedEnvelope> {
  const download = new AbortController();
  jobs.downloads.set(job, download);
  try {
    const reply = await sendDownload(request, download.signal, async (body, length) => {
      try {
        return await readStreamedBody(body, length);
      } catch {
        throw fetchFailed();
      }
    });
    if (reply.errorText !== undefined) return { ...reply, body: null };
    // Stopped (a wipe) while the last piece came in: nothing is kept.
    if (download.signal.aborted) throw fetchFailed();
    const envelope = readEnvelopeBody(reply.body);
    const content = envelope?.content_encryption;
    if (!content || !(content.ciphertext instanceof Uint8Array)) return { ...reply, body: envelope };
    jobs.held.set(job, content.ciphertext);
    return { ...reply, body: { ...envelope, content_encryption: { ...content, ciphertext: '' } }, held: true };
  } finally {
    jobs.downloads.delete(job);
  }
}

/** A reply's value and the buffers moved with it. */
export interface DocumentResult {
  value?: unknown;
  transfer?: ArrayBuffer[];
}

const owned = (bytes: Uint8Array) => (bytes.buffer instanceof ArrayBuffer ? [bytes.buffer] : []);

/** Handles one document request; undefined for those that answer nothing. */
export async function handleDocumentRequest(jobs: DocumentJobs, request: DocumentRequest): Promise<DocumentResult | undefined> {
  switch (request.kind) {
    case 'document-fetch':
      return { value: await fetchEnvelope(jobs, request.job, request.request) };
    case 'document-abort':
      jobs.downloads.get(request.job)?.abort();
      return undefined;
    case 'document-open': {
      const sealed = jobs.held.get(request.job);
      jobs.held.delete(request.job);
      try {
        const bytes = await openEnvelopeContent(request.dataKey, request.nonce, sealed ?? new Uint8Array(0));
        const hash = bytesToHex(await bulkSha256(bytes, sha256));
        return { value: { bytes, sha256: hash } satisfies OpenedDocument, transfer: owned(bytes) };
      } finally {
        request.dataKey.fill(0);
      }
    }
    case 'document-content': {
      const sealed = jobs.held.get(request.job) ?? new Uint8Array(0);
      jobs.held.delete(request.job);
      return { value: sealed, transfer: owned(sealed) };
    }
    case 'document-release':
      jobs.held.delete(request.job);
      return undefined;
  }
}
