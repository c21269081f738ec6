// The opening of documents, the one door into this folder for the page's other folders and for
// the crypto worker. A document's envelope is downloaded (by the page, or for a large one by a
// crypto worker, in parts as it arrives), its sealed content opened with the file's key (the
// web view's AES-GCM in slices, else the cipher library whole), the file's base64 decoded, and the
// file kept in memory for the web view; every step frees its buffers as soon as it is done with
// them, so that a large document opens in a little over twice its size.
//
// The roads a content takes, each kept for a case that needs it:
// - In a crypto worker, sliced as it arrives, the file's key given while it still arrives
//   (sealedChunks.ts): every large document (LARGE_FILE_BYTES) where the web view runs workers.
//   It keeps the page's thread free of the download's pieces and the large buffers, and opens a
//   100 MB document in 2.1-2.2 times its size (bench/vault-open.bench.mjs).
// - On the page, over the envelope's own bytes (sealedContent.ts): a document below that size,
//   and any document where the web view has no workers; in about the content's own size of
//   memory. A worker runs it too, on a content that arrived in a form the sliced road gave up on.
// - Whole, by the cipher library (sealedContent.ts, sealedChunks.ts), on either of the two:
//   where the web view's cipher is missing or refuses the key or the nonce.
// - The core's decryption (crypto/pqcEnvelopes.ts): an envelope no key of this node opens.

export { decodeBase64Bytes, decodeBase64Text } from './base64Slices';
export { EarlyKey } from './earlyKey';
// The request of a download a worker makes, as the crypto service passes it on.
export type { PlainRequest } from '../sender/sender';
export { readEnvelopeBody, readStreamedBody } from './envelopeBody';
export { FILE_WIPED, FileObject, wipeFile } from './fileObject';
export { LARGE_FILE_BYTES } from './freeBuffer';
export { putMarks, step, takeMarks, workersReady, type WorkerMarks } from './marks';
export { openEnvelopeContent } from './sealedContent';
export { fetchInWorker, heldContentOf, type FetchedEnvelope, type KeyBlocksHandler, type WorkerChannel } from './workerDocuments';
export {
  documentJobs,
  dropDocumentJobs,
  handleDocumentRequest,
  isDocumentRequest,
  type DocumentJobs,
  type DocumentReply,
  type DocumentRequest,
} from './workerJobs';
