// The vault's pure view logic: spaces, path texts, the folder tiles and document rows shown for a
// search, filter and sort, the storage bar, the upload limit and the favourites list.

import type { DocspaceFolder, FolderScope } from '../api/docspace';
import type { DocumentItem } from '../api/documents';

export type VaultFilter = 'all' | 'favorites' | 'shared_with_me' | 'shared_by_me' | 'recent';
export type VaultSort = 'date_desc' | 'name_asc' | 'size_desc';

export const VAULT_FILTERS: readonly VaultFilter[] = ['all', 'favorites', 'shared_with_me', 'shared_by_me', 'recent'];
export const VAULT_SORTS: readonly VaultSort[] = ['date_desc', 'name_asc', 'size_desc'];

/** The largest file one upload accepts: 200 MB. */
export const UPLOAD_LIMIT_BYTES = 209_715_200;
/** The storage bar is full at this many bytes of own documents. */
export const STORAGE_BAR_FULL_BYTES = 209_715_200;
export const RECENT_ROWS = 30;

export type FolderIndex = ReadonlyMap<string, DocspaceFolder>;

export function indexFolders(folders: readonly DocspaceFolder[]): FolderIndex {
  const index = new Map<string, DocspaceFolder>();
  for (const folder of folders) if (folder && folder.id != null) index.set(folder.id, folder);
  return index;
}

export function folderScope(folder: DocspaceFolder): FolderScope {
  if (folder.scope) return folder.scope;
  return folder.company_id ? 'organization' : 'personal';
}

/** A document's space: its folder's when the tree holds that folder, else the personal space. */
export function documentScope(doc: DocumentItem, index: FolderIndex): FolderScope {
  const folder = doc.folderId != null ? index.get(doc.folderId) : undefined;
  return folder ? folderScope(folder) : 'personal';
}

/** The folders from the top of the tree down to the given one; stops at the first folder seen twice. */
export function folderChain(folderId: string | null | undefined, index: FolderIndex): DocspaceFolder[] {
  const chain: DocspaceFolder[] = [];
  const seen = new Set<string>();
  let current = folderId != null ? index.get(folderId) : undefined;
  while (current && !seen.has(current.id)) {
    seen.add(current.id);
    chain.push(current);
    current = current.parent_id != null ? index.get(current.parent_id) : undefined;
  }
  return chain.reverse();
}

export function rootLabel(scope: FolderScope, labels: { personal: string; organization: string }): string {
  return scope === 'organization' ? labels.organization : labels.personal;
}

/** The path text of a folder ("A / B / C"); the space's root label without a folder or for an unknown one. */
export function folderPathLabel(
  folderId: string | null | undefined,
  index: FolderIndex,
  root: string,
): string {
  const chain = folderChain(folderId, index);
  return chain.length === 0 ? root : chain.map((f) => f.name).join(' / ');
}

const nameCollator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
export const compareNames = (a: string, b: string) => nameCollator.compare(a ?? '', b ?? '');

/** Every folder of a space, sorted by its path text. */
export function scopeFoldersByPath(folders: readonly DocspaceFolder[], index: FolderIndex, scope: FolderScope) {
  return folders
    .filter((f) => folderScope(f) === scope)
    .map((folder) => ({ folder, path: folderPathLabel(folder.id, index, '') }))
    .sort((a, b) => compareNames(a.path, b.path));
}

export interface VaultView {
  scope: FolderScope;
  currentFolderId: string | null;
  search: string;
  filter: VaultFilter;
  sort: VaultSort;
  favourites: readonly string[];
}

/** The trimmed, lower-cased search text; empty when the search is not active. */
export function searchNeedle(search: string): string {
  return search.trim().toLowerCase();
}

const contains = (field: string | null | undefined, needle: string) => String(field ?? '').toLowerCase().includes(needle);

export function visibleFolders(folders: readonly DocspaceFolder[], index: FolderIndex, view: VaultView): DocspaceFolder[] {
  const needle = searchNeedle(view.search);
  if (view.filter !== 'all' && !needle) return [];
  return folders
    .filter((f) => folderScope(f) === view.scope)
    .filter((f) =>
      needle
        ? contains(f.name, needle) || contains(folderPathLabel(f.id, index, ''), needle)
        : (f.parent_id ?? null) === view.currentFolderId,
    )
    .sort((a, b) => compareNames(a.name, b.name));
}

function timeOf(doc: DocumentItem): number {
  const text = doc.updatedAt || doc.createdAt;
  const time = text ? Date.parse(text) : 0;
  return Number.isFinite(time) ? time : 0;
}

export function sortDocuments(docs: DocumentItem[], sort: VaultSort): DocumentItem[] {
  // Array.prototype.sort is stable: equal keys keep the server's order.
  if (sort === 'name_asc') return docs.sort((a, b) => compareNames(a.name, b.name));
  if (sort === 'size_desc') return docs.sort((a, b) => (b.size || 0) - (a.size || 0));
  return docs.sort((a, b) => timeOf(b) - timeOf(a));
}

export function visibleDocuments(docs: readonly DocumentItem[], index: FolderIndex, view: VaultView): DocumentItem[] {
  const needle = searchNeedle(view.search);
  let rows = docs.filter((d) => documentScope(d, index) === view.scope);
  if (!needle && view.filter === 'all') {
    if (view.currentFolderId != null) rows = rows.filter((d) => d.folderId === view.currentFolderId);
    else if (view.scope === 'organization') rows = [];
    else rows = rows.filter((d) => d.folderId == null || !index.has(d.folderId));
  }
  if (view.filter === 'favorites') rows = rows.filter((d) => view.favourites.includes(d.id));
  else if (view.filter === 'shared_with_me') rows = rows.filter((d) => d.sharedWithMe);
  else if (view.filter === 'shared_by_me') rows = rows.filter((d) => !d.sharedWithMe && d.sharesCount > 0);
  if (needle) {
    rows = rows.filter(
      (d) =>
        contains(d.name, needle) ||
        contains(d.owner, needle) ||
        contains(d.folderId != null ? folderPathLabel(d.folderId, index, '') : '', needle),
    );
  }
  rows = sortDocuments(rows, view.sort);
  return view.filter === 'recent' && !needle ? rows.slice(0, RECENT_ROWS) : rows;
}

/** Bytes of the user's own documents (those not shared with them), in every space and folder. */
export function ownStorageBytes(docs: readonly DocumentItem[]): number {
  return docs.reduce((sum, d) => (d.sharedWithMe ? sum : sum + (d.size || 0)), 0);
}

/** Width of the storage bar in percent: a share of 200 MB, never under 4 and never over 100. */
export function storageBarPercent(bytes: number): number {
  const p = Math.floor((bytes * 100) / STORAGE_BAR_FULL_BYTES + 0.5);
  return Math.min(100, Math.max(4, p));
}

export function overUploadLimit(files: readonly { size: number }[]): boolean {
  return files.some((f) => f.size > UPLOAD_LIMIT_BYTES);
}

/** The parent to open from `back`: none when the open folder has none or is not in the tree. */
export function parentOf(folderId: string | null, index: FolderIndex): string | null {
  if (folderId == null) return null;
  return index.get(folderId)?.parent_id ?? null;
}
