// The vault's dialogs: details with export, sharing with other nodes, new folder, rename, move.

import { useEffect, useState, type ReactNode } from 'react';
import { Check, Copy, Download, Folder, LoaderCircle, Lock, X } from 'lucide-react';
import {
  downloadEnvelope,
  listDocumentShares,
  listShareTargets,
  shareDocument,
  unshareDocument,
  type DocumentItem,
  type DocumentShare,
  type ShareTarget,
} from '../api/documents';
import { pqcCrypto } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import { errorText, OWN_ONLY } from '../ui/errorText';
import { formatSize } from '../ui/format';
import { fileTypeIcon } from '../ui/FileTypeIcon';
import { Button, cx } from '../ui/ui';
import { folderPathLabel, rootLabel, scopeFoldersByPath } from './logic';
import type { Vault } from './useVault';

function Panel({ title, onClose, children, testId, wide }: { title: ReactNode; onClose?: () => void; children: ReactNode; testId: string; wide?: boolean }) {
  return (
    <div className="fixed inset-0 z-30 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm" data-testid={testId}>
      <div role="dialog" aria-modal="true" className={cx('w-full rounded-2xl border border-slate-700 bg-slate-900 p-6 shadow-2xl', wide ? 'max-w-xl' : 'max-w-md')}>
        <div className="mb-4 flex items-start justify-between gap-3">
          <div className="min-w-0 text-lg font-semibold text-slate-100">{title}</div>
          {onClose && (
            <button type="button" onClick={onClose} aria-label="close" data-testid={`${testId}-close`} className="rounded-md p-1 text-slate-400 hover:bg-slate-800">
              <X className="h-5 w-5" aria-hidden />
            </button>
          )}
        </div>
        {children}
      </div>
    </div>
  );
}

function DetailsDialog({ vault, texts, doc }: { vault: Vault; texts: UiTexts; doc: DocumentItem }) {
  const t = texts;
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2_000);
    return () => clearTimeout(timer);
  }, [copied]);
  const hash = doc.sha256 ?? vault.verifiedHashes[doc.id] ?? null;
  const created = doc.createdAt || doc.updatedAt;
  const root = rootLabel(vault.view.scope, { personal: t.vaultRootPersonal, organization: t.vaultRootOrg });
  const exporting = vault.exportingId === doc.id;
  const copy = () => {
    if (!hash) return;
    navigator.clipboard?.writeText(hash).then(
      () => setCopied(true),
      () => undefined,
    );
  };
  const rows: Array<[string, ReactNode]> = [
    [t.docInfoFilename, doc.name],
    [t.docInfoSize, `${formatSize(doc.size)} (${(doc.size || 0).toLocaleString()} B)`],
    [
      t.docInfoSha256,
      hash ? (
        <span className="flex flex-col gap-1">
          <span className="break-all font-mono text-xs" data-testid="details-hash">{hash}</span>
          <button type="button" onClick={copy} className="inline-flex w-fit items-center gap-1 rounded border border-slate-700 px-2 py-0.5 text-xs">
            {copied ? <Check className="h-3 w-3" aria-hidden /> : <Copy className="h-3 w-3" aria-hidden />}
            {copied ? t.copiedBadge : t.copyHandleBtn}
          </button>
        </span>
      ) : (
        <span data-testid="details-hash">{t.docInfoShaUnavailable}</span>
      ),
    ],
    [t.docInfoSuite, `${doc.kemAlgorithm || 'ML-KEM-768'} + AES-256-GCM`],
    [t.docInfoCreated, created ? new Date(created).toLocaleString() : '—'],
    [t.docInfoOwner, doc.owner],
    [t.docInfoSharedNodes, String(doc.sharesCount || 0)],
    [t.docInfoFolder, folderPathLabel(doc.folderId, vault.folderIndex, root)],
  ];
  return (
    <Panel
      testId="details-dialog"
      onClose={vault.closeDetails}
      title={
        <span className="flex items-center gap-3">
          {fileTypeIcon(doc)}
          <span>
            <span className="block">{t.docInfoTitle}</span>
            <span className="block text-xs font-normal text-slate-400">{t.docInfoSuiteValue}</span>
          </span>
        </span>
      }
      wide
    >
      <dl className="space-y-2 text-sm">
        {rows.map(([label, value]) => (
          <div key={label} className="grid grid-cols-3 gap-3">
            <dt className="text-slate-500">{label}</dt>
            <dd className="col-span-2 text-slate-200">{value}</dd>
          </div>
        ))}
      </dl>
      <div className="mt-6 flex gap-3">
        <Button tone="ghost" className="flex-1" onClick={vault.closeDetails}>
          {t.cancel}
        </Button>
        <Button className="flex-1" disabled={exporting} onClick={() => void vault.exportDecryptedDocument(doc)} data-testid="details-export">
          {exporting ? <LoaderCircle className="mr-2 inline h-4 w-4 animate-spin" aria-hidden /> : <Download className="mr-2 inline h-4 w-4" aria-hidden />}
          {exporting ? t.exportingDecryptedBtn : t.exportDecryptedBtn}
        </Button>
      </div>
    </Panel>
  );
}

function ShareDialog({ vault, texts, doc }: { vault: Vault; texts: UiTexts; doc: DocumentItem }) {
  const [targets, setTargets] = useState<ShareTarget[]>([]);
  const [shares, setShares] = useState<DocumentShare[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const selfId = vault.nodeId;
  useEffect(() => {
    let live = true;
    Promise.all([listShareTargets(), listDocumentShares(doc.id)]).then(
      ([allTargets, current]) => {
        if (!live) return;
        setTargets(allTargets.filter((target) => target.node_id !== selfId));
        setShares(current);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [doc.id, selfId]);

  // In the dialogs' scope: after a wipe that ended it, no step of the share is sent and nothing of it lands.
  const toggle = async (target: ShareTarget) => {
    const shared = shares.some((s) => s.recipient_node_id === target.node_id);
    const within = vault.dialogScope();
    setBusy(target.node_id);
    try {
      if (shared) {
        await unshareDocument(doc.id, target.node_id, within);
        setShares((list) => list.filter((s) => s.recipient_node_id !== target.node_id));
      } else {
        // The same download as opening: a large envelope goes to a crypto worker, with more time.
        const envelope = await downloadEnvelope(doc.id, doc.size, within);
        const block = await within.held(pqcCrypto.wrapDocumentKeyForRecipient(envelope, target.kem_public_key));
        const share = await shareDocument(doc.id, { recipient_node_id: target.node_id, ...block }, within);
        setShares((list) => [...list, share]);
      }
      void vault.refetchDocuments();
    } catch (err) {
      window.alert(errorText(err, OWN_ONLY, 'Condivisione PQC non riuscita.', texts.coreUnreachable));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Panel testId="share-dialog" onClose={() => vault.setShareDoc(null)} title={`${texts.authorizeNodes} · ${doc.name}`}>
      <ul className="max-h-72 space-y-2 overflow-y-auto">
        {targets.map((target) => {
          const shared = shares.some((s) => s.recipient_node_id === target.node_id);
          return (
            <li key={target.node_id}>
              <button
                type="button"
                onClick={() => void toggle(target)}
                data-testid="share-target"
                data-node-id={target.node_id}
                data-shared={shared ? 'yes' : 'no'}
                className={cx(
                  'flex w-full items-center justify-between rounded-lg border px-3 py-2 text-left',
                  shared ? 'border-emerald-500/60 bg-emerald-500/10' : 'border-slate-700 hover:bg-slate-800',
                )}
              >
                <span>
                  <span className="block text-sm text-slate-100">{target.node_name}</span>
                  <span className="block text-xs text-slate-500">{target.owner_email}</span>
                </span>
                {busy === target.node_id ? (
                  <LoaderCircle className="h-4 w-4 animate-spin text-sky-400" aria-hidden />
                ) : shared ? (
                  <Check className="h-4 w-4 text-emerald-400" aria-hidden />
                ) : (
                  <span className="text-xs text-sky-300">{texts.authorize}</span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
    </Panel>
  );
}

function NameField(props: { value: string; onChange: (text: string) => void; placeholder: string; name: string; autoFocus?: boolean }) {
  return (
    <input
      autoFocus={props.autoFocus}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      placeholder={props.placeholder}
      name={props.name}
      className="w-full rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-sm text-slate-100"
    />
  );
}

function NewFolderDialog({ vault, texts }: { vault: Vault; texts: UiTexts }) {
  return (
    <Panel testId="new-folder-dialog" title={texts.newFolder}>
      <NameField value={vault.newFolderName} onChange={vault.setNewFolderName} placeholder={texts.folderNamePlaceholder} name="folderName" />
      <div className="mt-5 flex gap-3">
        <Button tone="ghost" className="flex-1" onClick={() => vault.setNewFolderOpen(false)}>
          {texts.cancel}
        </Button>
        <Button className="flex-1" onClick={() => void vault.createFolderFromDialog()} data-testid="new-folder-create">
          {texts.create}
        </Button>
      </div>
    </Panel>
  );
}

function RenameDialog({ vault, texts }: { vault: Vault; texts: UiTexts }) {
  const target = vault.renameTarget!;
  return (
    <Panel testId="rename-dialog" title={target.kind === 'folder' ? texts.renameFolderTitle : texts.renameDocTitle}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void vault.submitRename();
        }}
      >
        <NameField autoFocus value={vault.renameText} onChange={vault.setRenameText} placeholder={texts.newNamePlaceholder} name="newName" />
        <div className="mt-5 flex gap-3">
          <Button type="button" tone="ghost" className="flex-1" onClick={vault.closeRename}>
            {texts.cancel}
          </Button>
          <Button type="submit" className="flex-1" disabled={vault.renaming || vault.renameText.trim() === ''} data-testid="rename-save">
            {vault.renaming ? '...' : texts.saveBtn}
          </Button>
        </div>
      </form>
    </Panel>
  );
}

function MoveDialog({ vault, texts, doc }: { vault: Vault; texts: UiTexts; doc: DocumentItem }) {
  const scope = vault.view.scope;
  const entries = scopeFoldersByPath(vault.tree.folders, vault.folderIndex, scope);
  const here = doc.folderId ?? null;
  const Entry = ({ id, icon, label }: { id: string | null; icon: ReactNode; label: string }) => {
    const current = here === id;
    return (
      <li>
        <button
          type="button"
          disabled={current || vault.moving}
          onClick={() => void vault.moveDocumentTo(id)}
          data-testid="move-entry"
          data-label={label}
          className={cx(
            'flex w-full items-center gap-2 rounded-lg border px-3 py-2 text-left text-sm',
            current ? 'border-sky-500/60 bg-sky-500/10 text-sky-200' : 'border-slate-700 text-slate-200 hover:bg-slate-800 disabled:opacity-50',
          )}
        >
          {icon}
          <span className="flex-1">{label}</span>
          {current && <span className="rounded bg-sky-500/20 px-1.5 py-0.5 text-xs">{texts.currentLocationBadge}</span>}
        </button>
      </li>
    );
  };
  return (
    <Panel
      testId="move-dialog"
      onClose={() => vault.setMoveTarget(null)}
      title={
        <span>
          <span className="block">{texts.moveDocTitle}</span>
          <span className="block text-xs font-normal text-slate-400">{doc.name}</span>
        </span>
      }
    >
      <ul className="max-h-72 space-y-2 overflow-y-auto">
        {scope === 'personal' && (
          <Entry id={null} icon={<Lock className="h-4 w-4" aria-hidden />} label={`${texts.moveRootOption} (${texts.vaultRootPersonal})`} />
        )}
        {entries.map(({ folder, path }) => (
          <Entry key={folder.id} id={folder.id} icon={<Folder className="h-4 w-4" aria-hidden />} label={path} />
        ))}
      </ul>
      <div className="mt-5">
        <Button tone="ghost" className="w-full" onClick={() => vault.setMoveTarget(null)}>
          {texts.cancel}
        </Button>
      </div>
    </Panel>
  );
}

/** Every open dialog of the vault, on one layer below the shell's overlays. */
export function VaultDialogs({ vault, texts }: { vault: Vault; texts: UiTexts }) {
  return (
    <>
      {vault.renameTarget && <RenameDialog vault={vault} texts={texts} />}
      {vault.moveTarget && <MoveDialog vault={vault} texts={texts} doc={vault.moveTarget} />}
      {vault.detailsDoc && <DetailsDialog key={vault.detailsDoc.id} vault={vault} texts={texts} doc={vault.detailsDoc} />}
      {vault.newFolderOpen && <NewFolderDialog vault={vault} texts={texts} />}
      {vault.shareDoc && <ShareDialog key={vault.shareDoc.id} vault={vault} texts={texts} doc={vault.shareDoc} />}
    </>
  );
}
