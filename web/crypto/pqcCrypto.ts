// All cryptography of the page: this node's ML-KEM-768 and ML-DSA-65 key pairs, the message,
// call and document-envelope formats exchanged with other nodes, and the wipe lists of
// decrypted material. Each format lives in a module of its own (pqcMessages, pqcCalls,
// pqcEnvelopes, over pqcKeys and pqcPrimitives); the page uses them through the one service here.

import { PqcEnvelopes } from './pqcEnvelopes';

export {
  KEM_ALGORITHM,
  MESH_LABEL,
  CALL_LABEL,
  ENVELOPE_LABEL,
  deriveKey,
  deriveKeyAsync,
  KEY_BYTES,
  NONCE_BYTES,
  aeadSeal,
  aeadOpen,
  sha256Hex,
} from './pqcPrimitives';
export type { KeyRecordStore, PqcCryptoOptions, MessageWorkers, WorkerPass } from './pqcKeys';
export * from './pqcMessages';
export * from './pqcCalls';
export * from './pqcEnvelopes';

export class PqcCryptoService extends PqcEnvelopes {}

/** The page's one crypto service. */
export const pqcCrypto = new PqcCryptoService();
