// The core's decryption of a document envelope that no key of this node opens.

import { pqcCrypto, type DocumentEnvelope } from '../crypto/pqcCrypto';
import { ApiClient } from './client';
import { decryptedTextReplyBytes } from './replyLimits';

/**
 * Sends the whole envelope to the core and returns its reply, whose `text` is the file in base64
 * (no longer than what the envelope's content can hold).
 */
export async function decryptEnvelopeOnCore(envelope: DocumentEnvelope): Promise<{ text?: string | null }> {
  const content = (envelope?.content_encryption as { ciphertext?: unknown } | undefined)?.ciphertext;
  const chars = typeof content === 'string' || content instanceof Uint8Array ? content.length : 0;
  const { data } = await ApiClient.post('/api/envelope/decrypt-text', { envelope }, { maxContentLength: decryptedTextReplyBytes(chars) });
  return data ?? {};
}

// Envelopes that no key of this node opens go to the core through this request.
pqcCrypto.setEnvelopeFallback(decryptEnvelopeOnCore);
