// Document envelopes as this node opens and shares them (the format itself is in envelopeFormat.ts):
// the data key unwrapped with this node's key or shared with another node, the content opened
// here, by a crypto worker that kept it, or by the core; and received attachments registered as
// opened files.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { base64ToBytes } from '../bytes/base64';
import { bulkSha256 } from '../cipher/aesGcm';
import { decodeBase64Text, EarlyKey, heldContentOf, openEnvelopeContent, step, type FetchedEnvelope, type PlainRequest } from '../opening';
import { sanitizeFilename, sniffMimeType } from '../shown';
import type { CryptoWorkers } from './cryptoWorkers';
import { unwrapEnvelopeDataKey, type DocumentEnvelope, type EnvelopeKeyBlocks, type SharedKeyBlock } from './envelopeFormat';
import type { DecryptedFile, HeldSecrets } from './heldSecrets';
import type { PqcKeyRing } from './pqcKeys';
import { checkKeyAndNonce, DATA_KEY_BYTES, ENVELOPE_LABEL, KEM_ALGORITHM, textOrNull, utf8Decoder, wrapKey } from './pqcPrimitives';

/** The core's decrypt-text request for envelopes this node cannot open itself. */
export type EnvelopeDecryptFallback = (envelope: DocumentEnvelope) => Promise<{ text?: string | null } | null | undefined>;

export const ENVELOPE_NOT_AUTHORISED =
  'Questo nodo desktop non è autorizzato a decifrare il documento. Condividilo con questo nodo dall\u2019app o dal dispositivo proprietario.';
export const ENVELOPE_HASH_MISMATCH = 'Integrità compromessa: hash SHA-256 non corrispondente.';
export const ENVELOPE_KEY_UNAVAILABLE =
  'Impossibile estrarre la chiave del documento: questo nodo desktop non possiede una chiave autorizzata per questo file.';
export const ENVELOPE_FALLBACK_EMPTY = 'Il core non ha restituito il contenuto decifrato del documento.';
export const ENVELOPE_FALLBACK_MISSING = 'Decifratura tramite il core non disponibile.';

/** The envelope as the core reads it: a content cut out as bytes, or kept by a worker, goes back in as text. */
async function withTextContent(envelope: DocumentEnvelope): Promise<DocumentEnvelope> {
  const content = envelope.content_encryption;
  const held = heldContentOf(envelope);
  const bytes = held ? await held.take() : content?.ciphertext;
  if (!content || !(bytes instanceof Uint8Array)) return envelope;
  return { ...envelope, content_encryption: { ...content, ciphertext: utf8Decoder.decode(bytes) } };
}

/** Refuses a data key or nonce the format does not have (the key is zero-filled then). */
function checkFormat(dataKey: Uint8Array, nonce: unknown): void {
  try {
    checkKeyAndNonce(dataKey, base64ToBytes(textOrNull(nonce)), DATA_KEY_BYTES);
  } catch (err) {
    dataKey.fill(0);
    throw err;
  }
}

export class PqcEnvelopes {
  constructor(
    private readonly ring: PqcKeyRing,
    private readonly secrets: HeldSecrets,
    private readonly workers: () => CryptoWorkers | undefined,
    private envelopeFallback?: EnvelopeDecryptFallback,
  ) {}

  /** Sets the core request used for envelopes that no key of this node opens. */
  setEnvelopeFallback(fallback: EnvelopeDecryptFallback): void {
    this.envelopeFallback = fallback;
  }

  /**
   * An envelope downloaded by a crypto worker, so that a large document is opened there
   * (`decryptEnvelope`); null without workers.
   */
  fetchEnvelope(request: PlainRequest, signal?: AbortSignal): Promise<FetchedEnvelope> | null {
    let early: EarlyKey | null = null;
    const fetched = this.workers()?.fetchEnvelope(request, signal, (keys) => {
      early?.wipe();
      early = new EarlyKey(this, keys, () => this.unwrapWithOwnKey(keys as EnvelopeKeyBlocks), this.secrets.liveKeys);
      // The worker opens the content with it as the content comes.
      return early.copy();
    });
    if (!fetched) return null;
    return fetched.then(
      (reply) => {
        const held = heldContentOf(reply.body);
        if (early && held) held.earlyKey = early;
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
    return this.secrets.registerFile(bytes, name, sniffMimeType(bytes, textOrNull(mimeType), name));
  }

  async wrapDocumentKeyForRecipient(envelope: DocumentEnvelope, recipientKemPublicKey: string): Promise<SharedKeyBlock> {
    // Sharing needs only the key blocks: a content a crypto worker keeps is dropped there.
    const held = heldContentOf(envelope);
    if (held) {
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
    const held = heldContentOf(envelope);
    try {
      step('start');
      // A key unwrapped while the content arrived, else (also where it found none) unwrapped now.
      const early = held?.earlyKey?.take(this, envelope);
      const dataKey = (early && (await early)) ?? (await this.unwrapWithOwnKey(envelope));
      step('unwrapped');
      // The opening takes the format's keys and nonces alone.
      if (dataKey) checkFormat(dataKey, content.nonce);
      if (dataKey && held) {
        // A large document, where the web view runs workers: the worker that keeps the content
        // opens it (in slices as it arrived, see web/opening); it zero-fills its copy of the key.
        try {
          ({ bytes, sha256: hash } = await held.open(dataKey.slice(), textOrNull(content.nonce)));
        } finally {
          dataKey.fill(0);
        }
      } else if (dataKey) {
        // A small document, or any where the web view has no workers: opened here, over the
        // envelope's own bytes.
        try {
          const sealed = content.ciphertext instanceof Uint8Array ? content.ciphertext : textOrNull(content.ciphertext);
          bytes = await openEnvelopeContent(dataKey, textOrNull(content.nonce), sealed);
        } finally {
          dataKey.fill(0);
        }
      } else if (keyBlock.recipient_key_origin !== 'agent-local') {
        // No key of this node opens it: the core decrypts it.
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
    return this.secrets.registerFile(bytes, filename, sniffMimeType(bytes, textOrNull(metadata.content_type), filename), hash);
  }

  private unwrapWithOwnKey(envelope: EnvelopeKeyBlocks): Promise<Uint8Array | null> {
    return this.ring.withKemSecretKey((secretKey) => unwrapEnvelopeDataKey(envelope, secretKey));
  }
}
