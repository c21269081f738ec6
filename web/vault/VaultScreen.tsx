// The documents screen: header, storage row with the space switch, breadcrumb, search, filters
// and sort, folder tiles and document rows; the whole screen takes files dropped on it.

import { useMemo, useRef, type DragEvent } from 'react';
import {
  ArrowUpDown,
  Building2,
  ChevronLeft,
  ChevronRight,
  CloudUpload,
  Folder,
  FolderInput,
  FolderPlus,
  HardDrive,
  Info,
  LoaderCircle,
  Lock,
  Pencil,
  Search,
  Share2,
  Star,
  Trash2,
  X,
} from 'lucide-react';
import { isOwnDocument, type DocumentItem } from '../api/documents';
import type { UiTexts } from '../i18n';
import { formatSize } from '../ui/format';
import { fileTypeIcon } from '../ui/FileTypeIcon';
import { cx } from '../ui/ui';
import {
  folderChain,
  folderPathLabel,
  ownStorageBytes,
  rootLabel,
  searchNeedle,
  storageBarPercent,
  visibleDocuments,
  visibleFolders,
  VAULT_FILTERS,
  VAULT_SORTS,
  type VaultFilter,
  type VaultSort,
} from './logic';
import type { Vault } from './useVault';

const FILTER_TEXT: Record<VaultFilter, keyof UiTexts> = {
  all: 'vaultFilterAll',
  favorites: 'vaultFilterFavorites',
  shared_with_me: 'vaultFilterSharedWithMe',
  shared_by_me: 'vaultFilterSharedByMe',
  recent: 'vaultFilterRecent',
};
const SORT_TEXT: Record<VaultSort, keyof UiTexts> = {
  date_desc: 'vaultSortDate',
  name_asc: 'vaultSortName',
  size_desc: 'vaultSortSize',
};

/**
 * A turning loader in a box of its own size that is painted on its own: without a GPU the web view
 * otherwise repaints the whole screen around it on each frame, which holds the page's thread for
 * most of a long opening or upload.
 */
function Turning({ className, testId }: { className: string; testId?: string }) {
  return (
    <span className={cx('inline-flex shrink-0 [contain:strict]', className)}>
      <LoaderCircle className={cx('animate-spin', className)} aria-hidden data-testid={testId} />
    </span>
  );
}

function IconButton({ title, onClick, children, testId }: { title: string; onClick: () => void; children: React.ReactNode; testId?: string }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      data-testid={testId}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      className="rounded-md p-1.5 text-slate-400 transition hover:bg-slate-800 hover:text-slate-100"
    >
      {children}
    </button>
  );
}

export function rowDate(doc: DocumentItem): string {
  const text = doc.updatedAt || doc.createdAt;
  const date = text ? new Date(text) : new Date();
  return (Number.isNaN(date.getTime()) ? new Date() : date).toLocaleDateString(undefined, { dateStyle: 'short' } as Intl.DateTimeFormatOptions);
}

export function VaultScreen({ vault, texts }: { vault: Vault; texts: UiTexts }) {
  const t = texts;
  const { view, folderIndex, documents, tree } = vault;
  const picker = useRef<HTMLInputElement>(null);
  const root = rootLabel(view.scope, { personal: t.vaultRootPersonal, organization: t.vaultRootOrg });
  const searching = searchNeedle(view.search) !== '';
  const folders = useMemo(() => visibleFolders(tree.folders, folderIndex, view), [tree.folders, folderIndex, view]);
  const rows = useMemo(() => visibleDocuments(documents, folderIndex, view), [documents, folderIndex, view]);
  const trail = folderChain(view.currentFolderId, folderIndex);
  const openFolder = view.currentFolderId != null ? folderIndex.get(view.currentFolderId) : undefined;
  const title = openFolder ? openFolder.name : view.scope === 'organization' ? t.companySpace : t.myVault;
  const used = ownStorageBytes(documents);
  const showFolderBadge = searching || view.filter !== 'all';

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const files = Array.from(e.dataTransfer?.files ?? []);
    void vault.uploadFiles(files);
  };

  return (
    <div
      className="mx-auto max-w-6xl space-y-5 p-8"
      data-testid="vault-screen"
      onDragOver={(e) => e.preventDefault()}
      onDrop={onDrop}
    >
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-semibold tracking-tight text-slate-50" data-testid="vault-title">
            {title}
          </h1>
          <p className="mt-1 text-sm text-slate-400">{t.vaultSub}</p>
        </div>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={() => vault.setNewFolderOpen(true)}
            data-testid="new-folder-button"
            className="inline-flex items-center gap-2 rounded-lg border border-slate-700 px-3 py-2 text-sm text-slate-200 hover:bg-slate-800"
          >
            <FolderPlus className="h-4 w-4" aria-hidden />
            {t.newFolder}
          </button>
          <button
            type="button"
            disabled={vault.uploading}
            onClick={() => picker.current?.click()}
            data-testid="upload-button"
            className="inline-flex items-center gap-2 rounded-lg bg-sky-600 px-3 py-2 text-sm font-medium text-white hover:bg-sky-500 disabled:opacity-60"
          >
            {vault.uploading ? <Turning className="h-4 w-4" /> : <CloudUpload className="h-4 w-4" aria-hidden />}
            {t.importProtect}
          </button>
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            data-testid="upload-input"
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = '';
              void vault.uploadFiles(files);
            }}
          />
        </div>
      </header>

      <div className="flex flex-wrap items-center justify-between gap-4 rounded-xl border border-slate-800 bg-slate-900/60 p-4">
        <div className="flex min-w-[16rem] flex-1 items-center gap-3">
          <HardDrive className="h-5 w-5 text-slate-400" aria-hidden />
          <span className="text-sm text-slate-300">{t.vaultStorageLabel}</span>
          <span className="text-sm tabular-nums text-slate-400" data-testid="storage-text">
            {formatSize(used)} / {t.unlimitedQuota}
          </span>
          <div className="h-2 flex-1 rounded-full bg-slate-800">
            <div className="h-2 rounded-full bg-emerald-500" style={{ width: `${storageBarPercent(used)}%` }} data-testid="storage-bar" />
          </div>
        </div>
        {tree.hasOrganization && (
          <div className="flex gap-1 rounded-lg border border-slate-700 p-1" data-testid="space-switch">
            {(['personal', 'organization'] as const).map((space) => (
              <button
                key={space}
                type="button"
                data-testid={`space-${space}`}
                onClick={() => vault.switchScope(space)}
                className={cx(
                  'inline-flex items-center gap-1.5 rounded-md px-3 py-1.5 text-sm',
                  view.scope === space ? 'bg-sky-600 text-white' : 'text-slate-300 hover:bg-slate-800',
                )}
              >
                {space === 'personal' ? <Lock className="h-4 w-4" aria-hidden /> : <Building2 className="h-4 w-4" aria-hidden />}
                {space === 'personal' ? t.myVault : t.companySpace}
              </button>
            ))}
          </div>
        )}
      </div>

      <nav className="flex flex-wrap items-center gap-1 text-sm" data-testid="breadcrumb">
        <button
          type="button"
          onClick={() => vault.openTrailFolder(null)}
          className={cx('inline-flex items-center gap-1.5 rounded-md px-2 py-1', trail.length === 0 ? 'bg-slate-800 text-slate-50' : 'text-slate-400 hover:text-slate-100')}
        >
          {view.scope === 'organization' ? <Building2 className="h-4 w-4" aria-hidden /> : <Lock className="h-4 w-4" aria-hidden />}
          {root}
        </button>
        {trail.map((folder, i) => (
          <span key={folder.id} className="inline-flex items-center gap-1">
            <ChevronRight className="h-4 w-4 text-slate-600" aria-hidden />
            <button
              type="button"
              onClick={() => vault.openTrailFolder(folder.id)}
              className={cx('rounded-md px-2 py-1', i === trail.length - 1 ? 'bg-slate-800 text-slate-50' : 'text-slate-400 hover:text-slate-100')}
            >
              {folder.name}
            </button>
          </span>
        ))}
        {view.currentFolderId != null && (
          <button type="button" onClick={vault.goBack} className="ml-auto inline-flex items-center gap-1 text-slate-400 hover:text-slate-100" data-testid="back-button">
            <ChevronLeft className="h-4 w-4" aria-hidden />
            {t.back}
          </button>
        )}
      </nav>

      <div className="flex items-center gap-2 rounded-lg border border-slate-700 bg-slate-900 px-3 py-2">
        <Search className="h-4 w-4 text-slate-500" aria-hidden />
        <input
          value={view.search}
          onChange={(e) => vault.setSearch(e.target.value)}
          placeholder={t.searchPlaceholder}
          data-testid="vault-search"
          className="flex-1 bg-transparent text-sm text-slate-100 outline-none placeholder:text-slate-500"
        />
        {searching && <span className="rounded-full bg-sky-500/15 px-2 py-0.5 text-xs text-sky-300">{t.globalSearchBadge}</span>}
        {view.search !== '' && (
          <button type="button" onClick={() => vault.setSearch('')} className="text-slate-400 hover:text-slate-100" aria-label="clear">
            <X className="h-4 w-4" aria-hidden />
          </button>
        )}
      </div>

      <div className="flex flex-wrap items-center gap-2">
        {VAULT_FILTERS.map((f) => (
          <button
            key={f}
            type="button"
            data-testid={`filter-${f}`}
            onClick={() => vault.setFilter(f)}
            className={cx('rounded-full px-3 py-1 text-sm', view.filter === f ? 'bg-sky-600 text-white' : 'border border-slate-700 text-slate-300 hover:bg-slate-800')}
          >
            {t[FILTER_TEXT[f]]}
          </button>
        ))}
        <label className="ml-auto inline-flex items-center gap-2 text-sm text-slate-300">
          <ArrowUpDown className="h-4 w-4" aria-hidden />
          <select
            value={view.sort}
            onChange={(e) => vault.setSort(e.target.value as VaultSort)}
            data-testid="vault-sort"
            className="rounded-md border border-slate-700 bg-slate-900 px-2 py-1 text-sm"
          >
            {VAULT_SORTS.map((s) => (
              <option key={s} value={s}>
                {t[SORT_TEXT[s]]}
              </option>
            ))}
          </select>
        </label>
      </div>

      {folders.length > 0 && (
        <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
          {folders.map((folder) => (
            <div
              key={folder.id}
              role="button"
              tabIndex={0}
              data-testid="folder-tile"
              data-folder-name={folder.name}
              onClick={() => vault.openFolder(folder.id)}
              className="flex cursor-pointer items-center gap-3 rounded-xl border border-slate-800 bg-slate-900/60 p-4 hover:border-sky-500/50"
            >
              <Folder className="h-6 w-6 text-sky-400" aria-hidden />
              <div className="min-w-0 flex-1">
                <div className="truncate font-medium text-slate-100">{folder.name}</div>
                <div className="flex flex-wrap items-center gap-2 text-xs text-slate-500">
                  {t.protectedFolder}
                  {searching && folder.parent_id != null && (
                    <span className="rounded bg-slate-800 px-1.5 py-0.5 text-slate-400">{folderPathLabel(folder.parent_id, folderIndex, root)}</span>
                  )}
                </div>
              </div>
              <IconButton title={t.renameTooltip} testId="folder-rename" onClick={() => vault.startRename({ kind: 'folder', id: folder.id, currentName: folder.name })}>
                <Pencil className="h-4 w-4" aria-hidden />
              </IconButton>
              <IconButton title={t.deleteDocTooltip} testId="folder-delete" onClick={() => vault.askDeleteFolder(folder)}>
                <Trash2 className="h-4 w-4" aria-hidden />
              </IconButton>
            </div>
          ))}
        </div>
      )}

      {folders.length === 0 && rows.length === 0 ? (
        <p className="rounded-xl border border-dashed border-slate-800 p-8 text-center text-sm text-slate-500" data-testid="vault-empty">
          {t.noVaultItemsMatch}
        </p>
      ) : (
        <ul className="space-y-2">
          {rows.map((doc) => {
            const own = isOwnDocument(doc, vault.userEmail);
            const favourite = view.favourites.includes(doc.id);
            return (
              <li
                key={doc.id}
                data-testid="doc-row"
                data-doc-name={doc.name}
                onClick={() => void vault.openDocumentPreview(doc)}
                className="flex cursor-pointer items-center gap-3 rounded-xl border border-slate-800 bg-slate-900/60 px-4 py-3 hover:border-sky-500/50"
              >
                {vault.openingId === doc.id ? <Turning className="h-5 w-5 text-sky-400" testId="doc-opening" /> : fileTypeIcon(doc)}
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="truncate font-medium text-slate-100">{doc.name}</span>
                    <span className="rounded bg-slate-800 px-1.5 py-0.5 font-mono text-[10px] text-slate-400">.vlenv</span>
                    {doc.sharedWithMe && <span className="rounded bg-violet-500/15 px-1.5 py-0.5 text-xs text-violet-300">{t.sharedWithYou}</span>}
                    {doc.sharesCount > 0 && (
                      <span className="inline-flex items-center gap-1 rounded bg-emerald-500/15 px-1.5 py-0.5 text-xs text-emerald-300" data-testid="shares-badge">
                        <Share2 className="h-3 w-3" aria-hidden />
                        {doc.sharesCount} {t.sharedNodesBadgeSuffix}
                      </span>
                    )}
                    {showFolderBadge && doc.folderId != null && (
                      <span className="inline-flex items-center gap-1 rounded bg-slate-800 px-1.5 py-0.5 text-xs text-slate-400">
                        <Folder className="h-3 w-3" aria-hidden />
                        {folderPathLabel(doc.folderId, folderIndex, root)}
                      </span>
                    )}
                  </div>
                  <div className="mt-0.5 text-xs text-slate-500">
                    {doc.owner} · {formatSize(doc.size)} · {rowDate(doc)}
                  </div>
                </div>
                <IconButton title={t.favoriteTooltip} testId="doc-favourite" onClick={() => vault.toggleFavourite(doc.id)}>
                  <Star className={cx('h-4 w-4', favourite && 'fill-amber-400 text-amber-400')} aria-hidden />
                </IconButton>
                <IconButton title={t.docInfoTooltip} testId="doc-info" onClick={() => vault.openDetails(doc)}>
                  <Info className="h-4 w-4" aria-hidden />
                </IconButton>
                {own && (
                  <>
                    <IconButton title={t.renameTooltip} testId="doc-rename" onClick={() => vault.startRename({ kind: 'doc', id: doc.id, currentName: doc.name })}>
                      <Pencil className="h-4 w-4" aria-hidden />
                    </IconButton>
                    <IconButton title={t.moveToFolderTooltip} testId="doc-move" onClick={() => vault.setMoveTarget(doc)}>
                      <FolderInput className="h-4 w-4" aria-hidden />
                    </IconButton>
                    <IconButton title={t.shareWithNodesTooltip} testId="doc-share" onClick={() => vault.setShareDoc(doc)}>
                      <Share2 className="h-4 w-4" aria-hidden />
                    </IconButton>
                    <IconButton title={t.deleteDocTooltip} testId="doc-delete" onClick={() => vault.askDeleteDocument(doc)}>
                      <Trash2 className="h-4 w-4" aria-hidden />
                    </IconButton>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
