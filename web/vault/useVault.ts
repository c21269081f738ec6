// The document vault's state and actions: the two polls, the view state, favourites, upload,
// opening and exporting documents, and the dialogs of sharing, details, folders, rename and move.
// Each piece of work takes the scope it belongs to when it starts (openings and exports, uploads,
// the dialogs' changes) and hands it to its requests: after a wipe that ended it, nothing of it
// lands; a file decrypted meanwhile is wiped and dropped.

import { useCallback, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { proveNodeKeys } from '../api/enrollment';
import {
  deleteDocument,
  downloadEnvelope,
  isOwnDocument,
  listDocuments,
  moveDocument,
  renameDocument,
  uploadDocument,
  type DocumentItem,
} from '../api/documents';
import { createFolder, deleteFolder, fetchDocspaceTree, renameFolder, type DocspaceFolder, type DocspaceTree, type FolderScope } from '../api/docspace';
import type { NodeIdentity } from '../bridge/nativeBridge';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import type { ConfirmRequest } from '../ui/ConfirmDialog';
import { DETAIL_ONLY, errorText, FULL, OWN_ONLY } from '../ui/errorText';
import { FAVOURITE_DOCS_KEY, toggleInList, writeSetting } from '../bridge/settings';
import type { Scope, ScopeNow } from '../sender/scope';
import { saveDecryptedFile } from './downloads';
import { indexFolders, overUploadLimit, type VaultFilter, type VaultSort } from './logic';

export const DOCUMENTS_KEY = ['documents'] as const;
export const TREE_KEY = ['docspace-tree'] as const;
const EMPTY_DOCS: DocumentItem[] = [];
const EMPTY_TREE: DocspaceTree = { folders: [], companies: [], hasOrganization: false };

/** The 2 MB of the shared limit text, shown as the real limit of 200 MB. */
export const withUploadLimit = (text: string) => text.replace(/2 (MB|Mo)/, '200 MB');

interface Deletion {
  title: string;
  message: string;
  remove: (within: Scope) => Promise<unknown>;
  /** The alert's text when the core refuses or cannot be reached. */
  failureText: (err: unknown) => string;
  /** Reloads the list the deleted item was in. */
  refetch: () => Promise<unknown>;
}

/**
 * The confirmation asked before a deletion: on yes it deletes, in the scope of the yes; a failure
 * is alerted, a deletion reloads its list.
 */
function confirmDeletion(d: Deletion): ConfirmRequest {
  return {
    title: d.title,
    message: d.message,
    onConfirm: async (within) => {
      try {
        await d.remove(within);
      } catch (err) {
        window.alert(d.failureText(err));
        return;
      }
      await d.refetch();
    },
  };
}

export interface RenameTarget {
  kind: 'folder' | 'doc';
  id: string;
  currentName: string;
}

export interface VaultDeps {
  texts: UiTexts;
  userEmail: string;
  identity: NodeIdentity | null;
  /** The polls run only while this holds (session, identity, unlocked, no PIN set-up pending). */
  active: boolean;
  setPreview: (file: DecryptedFile | null) => void;
  setConfirmRequest: (request: ConfirmRequest | null) => void;
  initialFavourites: string[];
  /** The scopes of the vault's work: openings and exports, uploads, the dialogs' changes. */
  scopes: { work: ScopeNow; uploads: ScopeNow; dialogs: ScopeNow };
}

export function useVault(deps: VaultDeps) {
  const { texts, userEmail, identity, active, setPreview, setConfirmRequest } = deps;
  const { work: workScope, uploads: uploadScope, dialogs: dialogScope } = deps.scopes;
  const queryClient = useQueryClient();
  const nodeId = identity?.id ?? '';

  const documentsQuery = useQuery({
    queryKey: DOCUMENTS_KEY,
    queryFn: listDocuments,
    refetchInterval: 6_000,
    refetchIntervalInBackground: true,
    enabled: active,
  });
  const treeQuery = useQuery({
    queryKey: TREE_KEY,
    queryFn: fetchDocspaceTree,
    refetchInterval: 10_000,
    refetchIntervalInBackground: true,
    enabled: active,
  });
  const documents = documentsQuery.data ?? EMPTY_DOCS;
  const tree = treeQuery.data ?? EMPTY_TREE;
  const folderIndex = useMemo(() => indexFolders(tree.folders), [tree.folders]);

  const refetchDocuments = useCallback(() => queryClient.refetchQueries({ queryKey: DOCUMENTS_KEY }), [queryClient]);
  const refetchTree = useCallback(() => queryClient.refetchQueries({ queryKey: TREE_KEY }), [queryClient]);

  // View state: kept as long as the page lives.
  const [scope, setScope] = useState<FolderScope>('personal');
  const [currentFolderId, setCurrentFolderId] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<VaultFilter>('all');
  const [sort, setSort] = useState<VaultSort>('date_desc');
  const [favourites, setFavourites] = useState<string[]>(deps.initialFavourites);

  const toggleFavourite = useCallback((id: string) => {
    setFavourites((list) => {
      const next = toggleInList(list, id);
      writeSetting(FAVOURITE_DOCS_KEY, JSON.stringify(next));
      return next;
    });
  }, []);

  // The opening and export marks: work whose scope a wipe ended no longer holds them, so the
  // next click opens or exports at once.
  const [openingId, setOpeningId] = useState<string | null>(null);
  const [exportingId, setExportingId] = useState<string | null>(null);
  const openingRef = useRef(false);
  const exportingRef = useRef(false);
  const [verifiedHashes, setVerifiedHashes] = useState<Record<string, string>>({});

  // Dialogs.
  const [detailsDoc, setDetailsDoc] = useState<DocumentItem | null>(null);
  const [shareDoc, setShareDoc] = useState<DocumentItem | null>(null);
  const [renameTarget, setRenameTarget] = useState<RenameTarget | null>(null);
  const [renameText, setRenameText] = useState('');
  const [renaming, setRenaming] = useState(false);
  const [moveTarget, setMoveTarget] = useState<DocumentItem | null>(null);
  const [moving, setMoving] = useState(false);
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  const [newFolderName, setNewFolderName] = useState('');

  // Uploads: the count of running batches; uploading lasts until the last one ends.
  const [batches, setBatches] = useState(0);

  /** The page's wipe, once the openings' and exports' scope has ended: their busy marks go. */
  const dropWork = useCallback(() => {
    openingRef.current = false;
    exportingRef.current = false;
    setOpeningId(null);
    setExportingId(null);
  }, []);

  /** The page's wipe, once the uploads' scope has ended: no batch of it runs any more. */
  const dropUploads = useCallback(() => setBatches(0), []);

  /** The page's wipe: every dialog closes and what was typed in it goes. */
  const closeDialogs = useCallback(() => {
    setRenaming(false);
    setMoving(false);
    setShareDoc(null);
    setDetailsDoc(null);
    setMoveTarget(null);
    setRenameTarget(null);
    setRenameText('');
    setNewFolderOpen(false);
    setNewFolderName('');
  }, []);

  const uploadFiles = useCallback(
    async (files: File[]) => {
      if (files.length === 0 || !nodeId) return;
      if (overUploadLimit(files)) {
        window.alert(withUploadLimit(texts.velParcelLimitAlert));
        return;
      }
      const folderId = currentFolderId;
      const within = uploadScope();
      setBatches((n) => n + 1);
      try {
        // The upload goes on whether or not the core confirmed the keys.
        await proveNodeKeys(nodeId, within);
        for (const file of files) await uploadDocument(nodeId, file, folderId, within);
        await refetchDocuments();
      } catch (err) {
        window.alert(errorText(err, DETAIL_ONLY, 'Errore durante la cifratura PQC.', textsNow.current.coreUnreachable));
      } finally {
        // A wipe that ended the batch has already let go of it.
        if (!within.ended) setBatches((n) => n - 1);
      }
    },
    [nodeId, currentFolderId, texts.velParcelLimitAlert, refetchDocuments, uploadScope],
  );

  /**
   * Downloads and decrypts a document, one at a time per `busy` mark, in the scope of the vault's
   * work: once a wipe ended it, a file decrypted meanwhile is wiped and dropped, and nothing else
   * of it lands (`dropped` runs when the lock ended it).
   */
  const textsNow = useRef(texts);
  textsNow.current = texts;
  const decryptOnce = useCallback(
    async (
      doc: DocumentItem,
      busy: MutableRefObject<boolean>,
      mark: (id: string | null) => void,
      use: (file: DecryptedFile) => void | Promise<void>,
      fallbackText: string,
      dropped?: () => void,
    ) => {
      if (busy.current) return;
      busy.current = true;
      mark(doc.id);
      const within = workScope();
      // Said once the lock screen is up, not while the wipe runs.
      const unwatch = within.onEnd((road) => {
        if (road === 'lock' && dropped) setTimeout(dropped, 0);
      });
      try {
        const envelope = await downloadEnvelope(doc.id, doc.size, within);
        const file = await pqcCrypto.decryptEnvelope(envelope, doc.id);
        if (within.ended) {
          // Nobody will show it any more.
          pqcCrypto.releaseFile(file);
          return;
        }
        setVerifiedHashes((map) => ({ ...map, [doc.id]: file.sha256 }));
        await use(file);
      } catch (err) {
        if (!within.ended) window.alert(errorText(err, OWN_ONLY, fallbackText, textsNow.current.coreUnreachable));
      } finally {
        unwatch();
        // After a wipe the mark belongs to whatever was started since.
        if (!within.ended) {
          busy.current = false;
          mark(null);
        }
      }
    },
    [workScope],
  );

  const openDocumentPreview = useCallback(
    (doc: DocumentItem) => decryptOnce(doc, openingRef, setOpeningId, setPreview, 'Impossibile decifrare il documento.'),
    [decryptOnce, setPreview],
  );

  const exportDecryptedDocument = useCallback(
    (doc: DocumentItem) =>
      decryptOnce(
        doc,
        exportingRef,
        setExportingId,
        (file) => file.objectUrl().then((url) => saveDecryptedFile(url, file.filename || doc.name)),
        'Error',
        // Not written once the vault locked, but not without a word either.
        () => window.alert(texts.exportDroppedByLock),
      ),
    [decryptOnce, texts.exportDroppedByLock],
  );

  // ---- navigation ----
  const openFolder = useCallback((id: string) => {
    setCurrentFolderId(id);
    setSearch('');
    setFilter('all');
  }, []);
  const openTrailFolder = useCallback((id: string | null) => {
    setCurrentFolderId(id);
    setSearch('');
  }, []);
  const goBack = useCallback(() => {
    setCurrentFolderId((id) => (id != null ? folderIndex.get(id)?.parent_id ?? null : null));
  }, [folderIndex]);
  const switchScope = useCallback((next: FolderScope) => {
    setScope(next);
    setCurrentFolderId(null);
  }, []);

  // ---- folders, rename, move, delete ----
  const createFolderFromDialog = useCallback(async () => {
    const name = newFolderName.trim();
    if (!name) return;
    const companyId = scope === 'organization' ? tree.companies[0]?.id : null;
    try {
      await createFolder(name, scope, currentFolderId, companyId, dialogScope());
    } catch (err) {
      window.alert(errorText(err, FULL, 'Error', texts.coreUnreachable));
      return;
    }
    setNewFolderName('');
    setNewFolderOpen(false);
    await refetchTree();
  }, [texts.coreUnreachable, newFolderName, scope, tree.companies, currentFolderId, refetchTree, dialogScope]);

  const startRename = useCallback((target: RenameTarget) => {
    setRenameTarget(target);
    setRenameText(target.currentName);
  }, []);

  const submitRename = useCallback(async () => {
    const target = renameTarget;
    const name = renameText.trim();
    if (!target || !name || renaming) return;
    setRenaming(true);
    const within = dialogScope();
    try {
      if (target.kind === 'folder') {
        await renameFolder(target.id, name, within);
        await refetchTree();
      } else {
        await renameDocument(target.id, name, within);
        await refetchDocuments();
      }
      setRenameTarget(null);
      setRenameText('');
    } catch (err) {
      window.alert(errorText(err, FULL, 'Error', texts.coreUnreachable));
    } finally {
      setRenaming(false);
    }
  }, [texts.coreUnreachable, renameTarget, renameText, renaming, refetchTree, refetchDocuments, dialogScope]);

  const moveDocumentTo = useCallback(
    async (folderId: string | null) => {
      const target = moveTarget;
      if (!target || moving) return;
      setMoving(true);
      try {
        await moveDocument(target.id, folderId, dialogScope());
        setMoveTarget(null);
        await refetchDocuments();
      } catch (err) {
        window.alert(errorText(err, FULL, 'Error', texts.coreUnreachable));
      } finally {
        setMoving(false);
      }
    },
    [texts.coreUnreachable, moveTarget, moving, refetchDocuments, dialogScope],
  );

  const askDeleteDocument = useCallback(
    (doc: DocumentItem) => {
      if (!isOwnDocument(doc, userEmail)) {
        window.alert(texts.onlyOwnerCanDeleteError);
        return;
      }
      setConfirmRequest(
        confirmDeletion({
          title: texts.deleteDocTooltip,
          message: `${texts.confirmDeleteDoc} "${doc.name}"?`,
          remove: (within) => deleteDocument(doc.id, within),
          failureText: (err) => errorText(err, DETAIL_ONLY, 'Error', texts.coreUnreachable),
          refetch: refetchDocuments,
        }),
      );
    },
    [userEmail, texts, setConfirmRequest, refetchDocuments],
  );

  const askDeleteFolder = useCallback(
    (folder: DocspaceFolder) =>
      setConfirmRequest(
        confirmDeletion({
          title: texts.protectedFolder,
          message: `${texts.confirmDeleteFolder} "${folder.name}"?`,
          remove: (within) => deleteFolder(folder.id, within),
          failureText: (err) => errorText(err, FULL, 'Error', texts.coreUnreachable),
          refetch: refetchTree,
        }),
      ),
    [texts, setConfirmRequest, refetchTree],
  );

  return {
    nodeId,
    userEmail,
    documents,
    tree,
    folderIndex,
    view: { scope, currentFolderId, search, filter, sort, favourites },
    setSearch,
    setFilter,
    setSort,
    toggleFavourite,
    uploading: batches > 0,
    uploadFiles,
    openingId,
    exportingId,
    verifiedHashes,
    openDocumentPreview,
    exportDecryptedDocument,
    openFolder,
    openTrailFolder,
    goBack,
    switchScope,
    refetchDocuments,
    detailsDoc,
    openDetails: setDetailsDoc as (doc: DocumentItem | null) => void,
    closeDetails: () => setDetailsDoc(null),
    shareDoc,
    setShareDoc,
    renameTarget,
    renameText,
    setRenameText,
    renaming,
    startRename,
    closeRename: () => setRenameTarget(null),
    submitRename,
    moveTarget,
    setMoveTarget,
    moving,
    moveDocumentTo,
    newFolderOpen,
    setNewFolderOpen,
    newFolderName,
    setNewFolderName,
    createFolderFromDialog,
    askDeleteDocument,
    askDeleteFolder,
    /** The dialogs' scope as of now, for their own work (sharing). */
    dialogScope,
    dropWork,
    dropUploads,
    closeDialogs,
  };
}

export type Vault = ReturnType<typeof useVault>;
