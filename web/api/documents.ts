// Documents: the list and its mapping, envelope download, upload, move, rename, delete and shares.

import { cleanName, sanitizeFilename } from '../shown';
import { pqcCrypto, type DocumentEnvelope, type SharedKeyBlock } from '../crypto/pqcCrypto';
import type { Scope } from '../sender/scope';
import { ApiClient, apiPath, firstGiven, transferTimeoutMs } from './client';
import { listField } from './contacts';
import { coreAdapter, notAnEnvelope, pageAdapter, sendOnPage } from './coreAdapter';
import { envelopeReplyBytes } from './replyLimits';
import { listWithCleanNames } from './shownNames';
import { LARGE_FILE_BYTES, readEnvelopeBody, readStreamedBody, step } from '../opening';
// Opening an envelope may need the core's decryption: make sure it is wired up.
import './envelope';

/** The page's record of one document. */
export interface DocumentItem {
  id: string;
  /** Cleaned by sanitizeFilename as the list is read: screens show it as it is. */
  name: string;
  size: number;
  updatedAt: string;
  createdAt: string;
  owner: string;
  mimeType: string;
  status: string;
  folderId: string | null;
  sharedWithMe: boolean;
  sharesCount: number;
  sha256: string | null;
  kemAlgorithm: string;
}

export interface ShareTarget {
  node_id: string;
  node_name?: string;
  owner_email?: string;
  kem_public_key: string;
}

export interface DocumentShare {
  recipient_node_id: string;
  [field: string]: unknown;
}

/** The key block for one recipient node, as the share request sends it. */
export type DocumentShareBody = SharedKeyBlock & { recipient_node_id: string };

/** Maps one entry of the core's document list. */
export function toDocumentItem(entry: Record<string, any>): DocumentItem {
  return {
    id: entry.id,
    name: sanitizeFilename(firstGiven(entry.original_filename, entry.name) ?? 'document'),
    size: entry.original_size ?? entry.size ?? 0,
    updatedAt: entry.updated_at ?? entry.created_at,
    createdAt: entry.created_at,
    owner: cleanName(entry.owner_email) ?? 'Vault',
    // A type that is not a text counts as absent.
    mimeType: typeof entry.content_type === 'string' ? entry.content_type : 'application/octet-stream',
    status: entry.status ?? 'encrypted',
    folderId: entry.folder_id ?? null,
    sharedWithMe: Boolean(entry.shared_with_me),
    sharesCount: typeof entry.shares_count === 'number' ? entry.shares_count : 0,
    sha256: entry.original_sha256 ?? entry.sha256 ?? null,
    kemAlgorithm: entry.kem_algorithm ?? 'ML-KEM-768',
  };
}

/** True for the signed-in user's own documents: not shared with them, owned by their e-mail. */
export function isOwnDocument(item: DocumentItem, userEmail: string | null | undefined): boolean {
  if (item.sharedWithMe || !userEmail) return false;
  return String(item.owner ?? '').toLowerCase() === userEmail.toLowerCase();
}

export async function listDocuments(): Promise<DocumentItem[]> {
  const { data } = await ApiClient.get('/api/documents/list');
  return listField<Record<string, any>>(data, 'documents')
    .filter((entry) => entry?.status !== 'deleted')
    .map(toDocumentItem);
}

/** What an envelope download asks for: the envelope's JSON text, typed as bytes. */
export const ENVELOPE_ACCEPT = 'application/octet-stream';

// A large document is downloaded by a crypto worker, where there is one. The worker gets the request with its sign-in for that one download; its reply's body is the
// parsed envelope, whose sealed content stays in the worker. Without workers the page downloads.
const inWorkerAdapter = coreAdapter((request, signal) => pqcCrypto.fetchEnvelope(request, signal) ?? sendOnPage(request, signal));

/**
 * Downloads a document's envelope, of `documentBytes` as the document list gives its size. The
 * body is streamed into bytes so that a large content never becomes one huge text in the page,
 * nor one long hold while it arrives (see readStreamedBody); given the document's size, a large one
 * is downloaded and opened by a crypto worker, the time limit grows with the size as for uploads,
 * and a body past the size's envelope is cut off (without a size, the largest document's).
 */
export async function downloadEnvelope(documentId: string, documentBytes?: number, within?: Scope): Promise<DocumentEnvelope> {
  step('download');
  const size = documentBytes ?? 0;
  const { data, headers } = await ApiClient.get(apiPath`/api/documents/${documentId}/download-vlenv`, {
    adapter: size >= LARGE_FILE_BYTES ? inWorkerAdapter : pageAdapter,
    responseType: 'stream',
    maxContentLength: envelopeReplyBytes(documentBytes),
    // The same JSON text, typed as bytes: the web view relays a reply of that type to the page in
    // a few large pieces, a JSON one in thousands of 8 KB pieces that cost more than the transfer
    // (see the core's envelopeType).
    headers: { Accept: ENVELOPE_ACCEPT },
    ...(size > 0 ? { timeout: transferTimeoutMs(size * 2) } : {}),
    scope: within,
  });
  step('answered');
  // A stream (the page's road) is collected here; an envelope from a worker passes as it is.
  const body = await readStreamedBody(data, Number(headers?.['content-length']));
  step('received');
  // The body's fields are the envelope format's, read by the crypto service.
  return notAnEnvelope(() => readEnvelopeBody(body) as DocumentEnvelope);
}

/**
 * Uploads a file in clear; the core stores it encrypted for the given node. The time limit grows
 * with the file's size.
 */
export async function uploadDocument(
  nodeId: string,
  file: File,
  folderId?: string | null,
  within?: Scope,
): Promise<unknown> {
  const form = new FormData();
  form.append('file', file, sanitizeFilename(file.name));
  const { data } = await ApiClient.post('/api/documents/encrypt-for-node', form, {
    params: { node_id: nodeId, folder_id: firstGiven(folderId) },
    timeout: transferTimeoutMs(file.size),
    scope: within,
  });
  return data?.document;
}

/** Moves a document into a folder, or to the top level with null. */
export async function moveDocument(documentId: string, folderId: string | null, within?: Scope): Promise<unknown> {
  const { data } = await ApiClient.patch(apiPath`/api/documents/${documentId}/folder`, { folder_id: folderId ?? null }, { scope: within });
  return data;
}

export async function renameDocument(documentId: string, name: string, within?: Scope): Promise<unknown> {
  const { data } = await ApiClient.patch(apiPath`/api/documents/${documentId}/rename`, { name: sanitizeFilename(name) }, { scope: within });
  return data;
}

export async function deleteDocument(documentId: string, within?: Scope): Promise<void> {
  await ApiClient.delete(apiPath`/api/documents/${documentId}`, { scope: within });
}

export async function listShareTargets(within?: Scope): Promise<ShareTarget[]> {
  const { data } = await ApiClient.get('/api/documents/share-targets', { scope: within });
  return listWithCleanNames(listField<ShareTarget>(data, 'targets'), ['node_name', 'owner_email']);
}

export async function listDocumentShares(documentId: string, within?: Scope): Promise<DocumentShare[]> {
  const { data } = await ApiClient.get(apiPath`/api/documents/${documentId}/shares`, { scope: within });
  return listField(data, 'shares');
}

export async function shareDocument(documentId: string, block: DocumentShareBody, within?: Scope): Promise<DocumentShare> {
  const { data } = await ApiClient.post(
    apiPath`/api/documents/${documentId}/share`,
    {
      recipient_node_id: block.recipient_node_id,
      kem_algorithm: block.kem_algorithm,
      kem_ciphertext: block.kem_ciphertext,
      wrapped_data_key: block.wrapped_data_key,
      wrap_nonce: block.wrap_nonce,
    },
    { scope: within },
  );
  return data?.share;
}

export async function unshareDocument(documentId: string, recipientNodeId: string, within?: Scope): Promise<void> {
  await ApiClient.delete(apiPath`/api/documents/${documentId}/share/${recipientNodeId}`, { scope: within });
}
