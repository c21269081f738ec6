// The core's decryption of a document envelope that no key of this node opens.

import { pqcCrypto, type DocumentEnvelope } from '../crypto/pqcCrypto';
import { ApiClient } from './client';

/** Sends the whole envelope to the core and returns its reply, whose `text` is the file in base64. */
export async function decryptEnvelopeOnCore(envelope: DocumentEnvelope): Promise<{ text?: string | null }> {
  const { data } = await ApiClient.post('/api/envelope/decrypt-text', { envelope });
  return data ?? {};
}

// Envelopes that no key of this node opens go to the core through this request.
pqcCrypto.setEnvelopeFallback(decryptEnvelopeOnCore);
