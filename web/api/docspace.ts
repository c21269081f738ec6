// The document space: the folder tree with the organisation's companies, and folder changes.

import type { Scope } from '../sender/scope';
import { ApiClient, apiPath } from './client';
import { listField } from './contacts';
import { listWithCleanNames, withCleanNames } from './shownNames';

export type FolderScope = 'personal' | 'organization';

export interface DocspaceFolder {
  id: string;
  name: string;
  parent_id: string | null;
  scope: FolderScope;
  company_id?: string | null;
}

export interface OrgCompany {
  id: string;
  [field: string]: unknown;
}

export interface DocspaceTree {
  folders: DocspaceFolder[];
  companies: OrgCompany[];
  hasOrganization: boolean;
}

/**
 * Asks for the folder tree and the organisation tree together and waits for both. Without an
 * organisation tree (any failure) there are no companies; a failure of the folder tree fails the
 * call.
 */
export async function fetchDocspaceTree(): Promise<DocspaceTree> {
  const [folderReply, orgReply] = await Promise.allSettled([
    ApiClient.get('/api/docspace/tree'),
    ApiClient.get('/api/org/tree'),
  ]);
  if (folderReply.status === 'rejected') throw folderReply.reason;
  const companies = orgReply.status === 'fulfilled' ? listField<OrgCompany>(orgReply.value.data, 'companies') : [];
  const folders = listWithCleanNames(listField<DocspaceFolder>(folderReply.value.data, 'folders'), ['name']);
  return { folders, companies, hasOrganization: companies.length > 0 };
}

/** Creates a folder; the company is sent only for the organisation space. */
export async function createFolder(
  name: string,
  scope: FolderScope,
  parentId?: string | null,
  companyId?: string | null,
  within?: Scope,
): Promise<DocspaceFolder> {
  const { data } = await ApiClient.post(
    '/api/docspace/folders',
    { name, scope, parent_id: parentId ?? null, company_id: scope === 'organization' ? companyId : null },
    { scope: within },
  );
  return withCleanNames(data?.folder, ['name']);
}

export async function renameFolder(folderId: string, name: string, within?: Scope): Promise<unknown> {
  const { data } = await ApiClient.patch(apiPath`/api/docspace/folders/${folderId}`, { name: name.trim() }, { scope: within });
  return data;
}

export async function deleteFolder(folderId: string, within?: Scope): Promise<void> {
  await ApiClient.delete(apiPath`/api/docspace/folders/${folderId}`, { scope: within });
}
