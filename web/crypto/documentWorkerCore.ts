// What a crypto worker does for the opening of a large document: the downloaded envelope arrives
// here piece by piece and is collected in the worker, its sealed content stays here, and opening
// it (base64, AES-GCM, base64 of the file, SHA-256) happens here too. The page gets the envelope
// without its content, then the file's bytes, moved rather than copied: the page's thread never
// allocates the large buffers (in the web view each such allocation holds the page for long).

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { BodyCollector, readEnvelopeBody } from '../api/envelopeBody';
import { bulkSha256 } from './aesGcm';
import { openEnvelopeContent, type DocumentEnvelope } from './pqcCrypto';

export type DocumentRequest =
  | { kind: 'body-piece'; job: number; expected: number; piece: Uint8Array }
  | { kind: 'body-end'; id: number; job: number }
  | { kind: 'document-open'; id: number; job: number; dataKey: Uint8Array; nonce: string | null }
  | { kind: 'document-content'; id: number; job: number }
  | { kind: 'document-release'; job: number };

/** The envelope without its content, and whether the content stayed in the worker. */
export interface CollectedEnvelope {
  envelope: DocumentEnvelope;
  held: boolean;
}

export interface OpenedDocument {
  bytes: Uint8Array;
  sha256: string;
}

/** Bodies being collected and sealed contents held, by job. */
export interface DocumentJobs {
  bodies: Map<number, BodyCollector>;
  held: Map<number, Uint8Array>;
}

export const documentJobs = (): DocumentJobs => ({ bodies: new Map(), held: new Map() });

/** A reply's value and the buffers moved with it. */
export interface DocumentResult {
  value?: unknown;
  transfer?: ArrayBuffer[];
}

const owned = (bytes: Uint8Array) => (bytes.buffer instanceof ArrayBuffer ? [bytes.buffer] : []);

/** Handles one document request; undefined for those that answer nothing. */
export async function handleDocumentRequest(jobs: DocumentJobs, request: DocumentRequest): Promise<DocumentResult | undefined> {
  switch (request.kind) {
    case 'body-piece': {
      let body = jobs.bodies.get(request.job);
      if (!body) jobs.bodies.set(request.job, (body = new BodyCollector(request.expected)));
      body.push(request.piece);
      return undefined;
    }
    case 'body-end': {
      const body = jobs.bodies.get(request.job) ?? new BodyCollector(0);
      jobs.bodies.delete(request.job);
      const envelope = readEnvelopeBody(body.bytes());
      const content = envelope?.content_encryption;
      if (!content || !(content.ciphertext instanceof Uint8Array)) return { value: { envelope, held: false } satisfies CollectedEnvelope };
      jobs.held.set(request.job, content.ciphertext);
      return { value: { envelope: { ...envelope, content_encryption: { ...content, ciphertext: '' } }, held: true } satisfies CollectedEnvelope };
    }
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
      jobs.bodies.delete(request.job);
      jobs.held.delete(request.job);
      return undefined;
  }
}
