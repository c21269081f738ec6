// The document envelope format: a data key wrapped for this node (or shared with another node),
// the content opened here, by a crypto worker that kept it, or by the core; and received attachments
// registered as opened files.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { base64ToBytes, sanitizeFilename, sniffMimeType } from './codec';
import { bulkSha256 } from './aesGcm';
import { decodeBase64Bytes, decodeBase64InPlace, decodeBase64Text, hasNativeBase64 } from './bulkBase64';
import type { DownloadRequest } from './downloadRequest';
import type { FetchedEnvelope } from './documentWorkerCore';
import { EarlyKey } from './earlyKey';
import type { EnvelopeKeyBlocks } from './envelopeStream';
import {
  contentOpen,
  DATA_KEY_BYTES,
  ENVELOPE_LABEL,
  KEM_ALGORITHM,
  step,
  textOrNull,
  unwrapKey,
  utf8Decoder,
  withSecretKey,
  wrapKey,
} from './pqcPrimitives';
import { PqcCalls } from './pqcCalls';

export interface DecryptedFile {
  bytes: Uint8Array;
  sha256: string;
  filename: string;
  mimeType: string;
  size: number;
  /**
   * The URL of the file's in-memory object for the web view, made on the first call (the web
   * view copies the bytes: see fileObject.ts); fails once the file is wiped.
   */
  objectUrl(): Promise<string>;
}

export interface EnvelopeKeyBlock {
  kem_algorithm?: string;
  kem_ciphertext?: string;
  wrap_nonce?: string;
  wrapped_data_key?: string;
  recipient_node_id?: string;
}

export interface DocumentEnvelope {
  key_encapsulation?: (EnvelopeKeyBlock & { recipient_key_origin?: string | null }) | null;
  recipients?: EnvelopeKeyBlock[] | null;
  /**
   * `ciphertext` is base64 text, its ASCII bytes as a download cut them out (see readEnvelopeBody),
   * or a content a crypto worker collected and keeps (see documentWorkerCore.ts).
   */
  content_encryption?: { nonce?: string; ciphertext?: string | Uint8Array | HeldContent } | null;
  metadata?: { filename?: string | null; content_type?: string | null; original_sha256?: string | null } | null;
  [field: string]: unknown;
}

/** An envelope's sealed content kept by a crypto worker: opened there, or taken back. */
export interface HeldContent {
  readonly heldContent: true;
  /** Opens the content with the data key (zero-filled there) and hashes the file. */
  open(dataKey: Uint8Array, nonce: string | null): Promise<{ bytes: Uint8Array; sha256: string }>;
  /** The sealed content's base64 as ASCII bytes, for the core's decryption. */
  take(): Promise<Uint8Array>;
  release(): void;
  /** The file's key, unwrapped while the content arrived (see earlyKey.ts). */
  earlyKey?: EarlyKey;
}

export const isHeldContent = (value: unknown): value is HeldContent =>
  !!value && typeof value === 'object' && (value as HeldContent).heldContent === true;

/** The block this node makes to share a document key with another node. */
export interface SharedKeyBlock {
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrapped_data_key: string;
  wrap_nonce: string;
}

/** The core's decrypt-text request for envelopes this node cannot open itself. */
export type EnvelopeDecryptFallback = (envelope: DocumentEnvelope) => Promise<{ text?: string | null } | null | undefined>;

export const ENVELOPE_NOT_AUTHORISED =
  'Questo nodo desktop non è autorizzato a decifrare il documento. Condividilo con questo nodo dall\u2019app o dal dispositivo proprietario.';
export const ENVELOPE_HASH_MISMATCH = 'Integrità compromessa: hash SHA-256 non corrispondente.';
export const ENVELOPE_KEY_UNAVAILABLE =
  'Impossibile estrarre la chiave del documento: questo nodo desktop non possiede una chiave autorizzata per questo file.';
export const ENVELOPE_FALLBACK_EMPTY = 'Il core non ha restituito il contenuto decifrato del documento.';
export const ENVELOPE_FALLBACK_MISSING = 'Decifratura tramite il core non disponibile.';

/** The envelope as the core reads it: a content cut out as bytes goes back in as text. */
async function withTextContent(envelope: DocumentEnvelope): Promise<DocumentEnvelope> {
  const content = envelope.content_encryption;
  const held = content?.ciphertext;
  const bytes = isHeldContent(held) ? await held.take() : held;
  if (!content || !(bytes instanceof Uint8Array)) return envelope;
  return { ...envelope, content_encryption: { ...content, ciphertext: utf8Decoder.decode(bytes) } };
}

/**
 * An envelope's content opened with its data key: the sealed base64 decoded, AES-GCM opened, the
 * file's base64 decoded. Large contents are decoded in slices; the opened text is zero-filled.
 */
export async function openEnvelopeContent(dataKey: Uint8Array, nonce: string | null, ciphertext: string | Uint8Array | null): Promise<Uint8Array> {
  const sealed = ciphertext instanceof Uint8Array ? await decodeBase64Bytes(ciphertext) : await decodeBase64Text(ciphertext);
  step('decoded');
  return openSealedContent(dataKey, nonce, sealed);
}

/**
 * A content's sealed bytes opened with its data key, and the file's base64 decoded, where the
 * web view decodes base64, over the opened text itself (no second buffer of the file's size).
 * The opened text is zero-filled.
 */
export async function openSealedContent(dataKey: Uint8Array, nonce: string | null, sealed: Uint8Array): Promise<Uint8Array> {
  const open = () => contentOpen(dataKey, base64ToBytes(nonce), sealed, DATA_KEY_BYTES);
  let opened = await open();
  step('opened');
  const decoded = await decodeBase64InPlace(opened);
  if (decoded) {
    step('content-decoded');
    return decoded;
  }
  // No decoder in the web view, or a text it refuses: the script's decoding, of a fresh opening
  // when the refused one was decoded over.
  if (hasNativeBase64()) opened = await open();
  try {
    const bytes = await decodeBase64Bytes(opened);
    step('content-decoded');
    return bytes;
  } finally {
    opened.fill(0);
  }
}

export class PqcEnvelopes extends PqcCalls {
  /** Sets the core request used for envelopes that no key of this node opens. */
  setEnvelopeFallback(fallback: EnvelopeDecryptFallback): void {
    this.envelopeFallback = fallback;
  }

  /**
   * An envelope downloaded by a crypto worker, so that a large document is opened there
   * (`decryptEnvelope`); null without workers.
   */
  fetchEnvelope(request: DownloadRequest, signal?: AbortSignal): Promise<FetchedEnvelope> | null {
    let early: EarlyKey | null = null;
    const fetched = this.workers?.fetchEnvelope(request, signal, (keys) => {
      early?.wipe();
      early = new EarlyKey(this, keys, () => this.unwrapWithOwnKey(keys), this.earlyKeys);
    });
    if (!fetched) return null;
    return fetched.then(
      (reply) => {
        const held = reply.body?.content_encryption?.ciphertext;
        if (early && isHeldContent(held)) held.earlyKey = early;
        else early?.wipe();
        return reply;
      },
      (err) => {
        early?.wipe();
        throw err;
      },
    );
  }

  /**
   * The fields come from a decrypted record of a peer: a value that is not text counts as absent.
   * A large file (attachments go up to 200 MB) is decoded, hashed and put in memory in steps.
   */
  async openVelparcelAttachment(base64: unknown, filename: unknown, mimeType?: unknown): Promise<DecryptedFile> {
    const name = sanitizeFilename(filename);
    const bytes = await decodeBase64Text(textOrNull(base64));
    return this.registerFile(bytes, name, sniffMimeType(bytes, textOrNull(mimeType), name));
  }

  // ---- document envelopes ----------------------------------------------------------------------

  tryUnwrapDataKeyFromBlock(block: EnvelopeKeyBlock | null | undefined, kemSecretKey: Uint8Array): Uint8Array | null {
    if (!block || !block.kem_ciphertext || !block.wrap_nonce || !block.wrapped_data_key) return null;
    try {
      return unwrapKey(kemSecretKey, block.kem_ciphertext, block.wrap_nonce, block.wrapped_data_key, ENVELOPE_LABEL, DATA_KEY_BYTES);
    } catch {
      return null;
    }
  }

  unwrapEnvelopeDataKey(envelope: EnvelopeKeyBlocks, kemSecretKey: Uint8Array): Uint8Array | null {
    if (Array.isArray(envelope.recipients)) {
      for (const block of envelope.recipients) {
        const key = this.tryUnwrapDataKeyFromBlock(block, kemSecretKey);
        if (key) return key;
      }
    }
    return this.tryUnwrapDataKeyFromBlock(envelope.key_encapsulation, kemSecretKey);
  }

  async wrapDocumentKeyForRecipient(envelope: DocumentEnvelope, recipientKemPublicKey: string): Promise<SharedKeyBlock> {
    // Sharing needs only the key blocks: a content a crypto worker keeps is dropped there.
    const held = envelope.content_encryption?.ciphertext;
    if (isHeldContent(held)) {
      held.earlyKey?.wipe();
      held.release();
    }
    const dataKey = await this.unwrapWithOwnKey(envelope);
    if (!dataKey) throw new Error(ENVELOPE_KEY_UNAVAILABLE);
    try {
      const w = wrapKey(base64ToBytes(recipientKemPublicKey), dataKey, ENVELOPE_LABEL, DATA_KEY_BYTES);
      return {
        kem_algorithm: KEM_ALGORITHM,
        kem_ciphertext: w.kem_ciphertext,
        wrapped_data_key: w.wrapped,
        wrap_nonce: w.wrap_nonce,
      };
    } finally {
      dataKey.fill(0);
    }
  }

  async decryptEnvelope(envelope: DocumentEnvelope, documentId: string | number): Promise<DecryptedFile> {
    const keyBlock = envelope.key_encapsulation ?? {};
    const content = envelope.content_encryption ?? {};
    const metadata = envelope.metadata ?? {};

    // Large contents are opened by a crypto worker that kept them from the download, or else
    // decoded in slices and opened by the web view's AES-GCM, so the page keeps running.
    let bytes: Uint8Array;
    let hash: string | null = null;
    const held = isHeldContent(content.ciphertext) ? content.ciphertext : null;
    try {
      step('start');
      // A key unwrapped while the content arrived, else (also where it found none) unwrapped now.
      const early = held?.earlyKey?.take(this, envelope);
      const dataKey = (early && (await early)) ?? (await this.unwrapWithOwnKey(envelope));
      step('unwrapped');
      if (dataKey && held) {
        // The worker that keeps the content opens it; it zero-fills its copy of the key.
        try {
          ({ bytes, sha256: hash } = await held.open(dataKey.slice(), textOrNull(content.nonce)));
        } finally {
          dataKey.fill(0);
        }
      } else if (dataKey) {
        try {
          const sealed = content.ciphertext instanceof Uint8Array ? content.ciphertext : textOrNull(content.ciphertext);
          bytes = await openEnvelopeContent(dataKey, textOrNull(content.nonce), sealed);
        } finally {
          dataKey.fill(0);
        }
      } else if (keyBlock.recipient_key_origin !== 'agent-local') {
        if (!this.envelopeFallback) throw new Error(ENVELOPE_FALLBACK_MISSING);
        const reply = await this.envelopeFallback(await withTextContent(envelope));
        if (typeof reply?.text !== 'string') throw new Error(ENVELOPE_FALLBACK_EMPTY);
        bytes = await decodeBase64Text(reply.text);
      } else {
        throw new Error(ENVELOPE_NOT_AUTHORISED);
      }
    } finally {
      held?.earlyKey?.wipe();
      held?.release();
    }

    const expected = metadata.original_sha256;
    hash ??= bytesToHex(await bulkSha256(bytes, sha256));
    step('hashed');
    if (expected !== undefined && expected !== null && expected !== hash) {
      bytes.fill(0);
      throw new Error(ENVELOPE_HASH_MISMATCH);
    }
    const filename = sanitizeFilename(textOrNull(metadata.filename) || `document_${documentId}.pdf`);
    return this.registerFile(bytes, filename, sniffMimeType(bytes, textOrNull(metadata.content_type), filename), hash);
  }

  decryptDocument(envelope: DocumentEnvelope, documentId: string | number): Promise<DecryptedFile> {
    return this.decryptEnvelope(envelope, documentId);
  }

  private async unwrapWithOwnKey(envelope: EnvelopeKeyBlocks): Promise<Uint8Array | null> {
    const keys = await this.ensureKeys();
    return withSecretKey(keys.kemSecretKey, (secretKey) => this.unwrapEnvelopeDataKey(envelope, secretKey));
  }
}
