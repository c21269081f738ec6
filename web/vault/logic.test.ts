import { describe, expect, it } from 'vitest';
import type { DocspaceFolder } from '../api/docspace';
import type { DocumentItem } from '../api/documents';
import {
  folderChain,
  folderPathLabel,
  indexFolders,
  overUploadLimit,
  ownStorageBytes,
  parentOf,
  scopeFoldersByPath,
  storageBarPercent,
  UPLOAD_LIMIT_BYTES,
  visibleDocuments,
  visibleFolders,
  type VaultView,
} from './logic';
import { withUploadLimit } from './useVault';
import { previewKb, previewKind } from './DocumentPreviewModal';

const folder = (id: string, name: string, parent_id: string | null, scope?: 'personal' | 'organization', company_id?: string): DocspaceFolder =>
  ({ id, name, parent_id, scope, company_id }) as DocspaceFolder;

let n = 0;
const doc = (over: Partial<DocumentItem>): DocumentItem => ({
  id: `d${++n}`,
  name: 'file.txt',
  size: 10,
  updatedAt: '2026-01-01T00:00:00Z',
  createdAt: '2026-01-01T00:00:00Z',
  owner: 'me@example.test',
  mimeType: 'text/plain',
  status: 'encrypted',
  folderId: null,
  sharedWithMe: false,
  sharesCount: 0,
  sha256: null,
  kemAlgorithm: 'ML-KEM-768',
  ...over,
});

const tree = [
  folder('p1', 'Progetti', null, 'personal'),
  folder('p2', 'Alpha', 'p1', 'personal'),
  folder('o1', 'Team', null, undefined, 'c1'),
  folder('o2', 'Legal', 'o1', 'organization', 'c1'),
  // a cycle: x -> y -> x
  folder('x', 'Loop X', 'y', 'personal'),
  folder('y', 'Loop Y', 'x', 'personal'),
];
const index = indexFolders(tree);
const view = (over: Partial<VaultView> = {}): VaultView => ({
  scope: 'personal',
  currentFolderId: null,
  search: '',
  filter: 'all',
  sort: 'date_desc',
  favourites: [],
  ...over,
});

describe('path texts', () => {
  it('walks up the tree, stops at the first folder seen twice, and falls back to the root label', () => {
    expect(folderPathLabel('p2', index, 'Root')).toBe('Progetti / Alpha');
    expect(folderPathLabel('o2', index, 'Root')).toBe('Team / Legal');
    expect(folderPathLabel('x', index, 'Root')).toBe('Loop Y / Loop X');
    expect(folderPathLabel('missing', index, 'Root')).toBe('Root');
    expect(folderPathLabel(null, index, 'Root')).toBe('Root');
    expect(folderChain('y', index).map((f) => f.id)).toEqual(['x', 'y']);
    expect(parentOf('p2', index)).toBe('p1');
    expect(parentOf('gone', index)).toBeNull();
  });

  it('lists a space\'s folders by path for the move dialog', () => {
    expect(scopeFoldersByPath(tree, index, 'organization').map((e) => e.path)).toEqual(['Team', 'Team / Legal']);
  });
});

describe('visible folders', () => {
  const names = (v: VaultView) => visibleFolders(tree, index, v).map((f) => f.name);
  it.each([
    ['root of the personal space', view(), ['Progetti']],
    ['inside a folder', view({ currentFolderId: 'p1' }), ['Alpha']],
    ['root of the organisation space', view({ scope: 'organization' }), ['Team']],
    ['another filter without a search', view({ filter: 'favorites' }), []],
    ['a search at any depth, whatever the filter', view({ search: '  ALP ', filter: 'recent' }), ['Alpha']],
    ['a search matching the parent path', view({ search: 'progetti' }), ['Alpha', 'Progetti']],
  ])('%s', (_label, v, expected) => expect(names(v)).toEqual(expected));
});

describe('visible documents', () => {
  const a = doc({ name: 'file 10.txt', folderId: null, updatedAt: '2026-03-01T00:00:00Z', size: 5 });
  const b = doc({ name: 'File 2.txt', folderId: 'p1', updatedAt: '2026-02-01T00:00:00Z', size: 50, sharesCount: 2 });
  const c = doc({ name: 'café.txt', folderId: 'o2', updatedAt: '2026-01-01T00:00:00Z', size: 500, sharedWithMe: true, owner: 'boss@example.test' });
  const d = doc({ name: 'cafe.txt', folderId: 'deleted-folder', updatedAt: '', createdAt: '', size: 1 });
  const docs = [a, b, c, d];
  const ids = (v: VaultView) => visibleDocuments(docs, index, v).map((x) => x.id);

  it.each([
    ['root: no folder or a folder the tree lacks', view(), [a.id, d.id]],
    ['inside a folder', view({ currentFolderId: 'p1' }), [b.id]],
    ['organisation root shows none', view({ scope: 'organization' }), []],
    ['organisation with a filter shows all its folders', view({ scope: 'organization', filter: 'recent' }), [c.id]],
    ['favourites', view({ filter: 'favorites', favourites: [d.id, 'gone'] }), [d.id]],
    ['shared by me', view({ filter: 'shared_by_me' }), [b.id]],
    ['shared with me', view({ scope: 'organization', filter: 'shared_with_me' }), [c.id]],
    ['search by folder path', view({ search: 'progetti' }), [b.id]],
    ['search by owner', view({ scope: 'organization', search: 'BOSS' }), [c.id]],
    ['size, largest first', view({ filter: 'recent', sort: 'size_desc' }), [b.id, a.id, d.id]],
    ['date, newest first, missing dates last', view({ filter: 'recent' }), [a.id, b.id, d.id]],
  ])('%s', (_label, v, expected) => expect(ids(v)).toEqual(expected));

  it('sorts names numerically and ignores case and accents, keeping the server order for equals', () => {
    const list = [doc({ name: 'Plan 10' }), doc({ name: 'plan 2' }), doc({ name: 'Résumé' }), doc({ name: 'resume' })];
    const sorted = visibleDocuments(list, index, view({ sort: 'name_asc' })).map((x) => x.name);
    expect(sorted).toEqual(['plan 2', 'Plan 10', 'Résumé', 'resume']);
  });

  it('caps recent at 30 rows unless searching', () => {
    const many = Array.from({ length: 40 }, (_, i) => doc({ name: `n${i}.txt` }));
    expect(visibleDocuments(many, index, view({ filter: 'recent' }))).toHaveLength(30);
    expect(visibleDocuments(many, index, view({ filter: 'recent', search: 'n' }))).toHaveLength(40);
  });
});

describe('storage bar and upload limit', () => {
  it.each([
    [0, 4],
    [2 * 1024 * 1024, 4],
    [104_857_600, 50],
    [209_715_200, 100],
    [300 * 1024 * 1024, 100],
  ])('%i bytes fill %i %%', (bytes, percent) => expect(storageBarPercent(bytes)).toBe(percent));

  it('counts only own documents', () => {
    expect(ownStorageBytes([doc({ size: 7 }), doc({ size: 100, sharedWithMe: true }), doc({ size: 0 })])).toBe(7);
  });

  it('takes exactly 200 MB and refuses a byte more for the whole batch', () => {
    expect(UPLOAD_LIMIT_BYTES).toBe(209_715_200);
    expect(overUploadLimit([{ size: 209_715_200 }])).toBe(false);
    expect(overUploadLimit([{ size: 1 }, { size: 209_715_201 }])).toBe(true);
    expect(withUploadLimit('Limite 2 MB per singolo trasferimento Velparcel.')).toBe('Limite 200 MB per singolo trasferimento Velparcel.');
    expect(withUploadLimit('Limite de 2 Mo par transfert')).toBe('Limite de 200 MB par transfert');
  });
});

describe('preview kinds', () => {
  it.each([
    ['image/png', 'image'],
    ['image/svg+xml', 'text'],
    ['application/pdf', 'pdf'],
    ['text/html', 'text'],
    ['text/plain; charset=utf-8', 'text'],
    ['audio/ogg', 'audio'],
    ['video/mp4', 'generic'],
    ['application/vnd.ms-excel', 'generic'],
    ['', 'generic'],
  ])('%s shows as %s', (type, kind) => expect(previewKind(type)).toBe(kind));

  it('shows at least 1 KB', () => {
    expect(previewKb(0)).toBe(1);
    expect(previewKb(1536)).toBe(2);
  });
});
