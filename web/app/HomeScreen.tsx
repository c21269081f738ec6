// The home section: the node's header card, the three tiles and the latest documents.
// The tiles show the vault's document count and size, the peers online and the unread
// messages, each leading to its own section.

import { useState, type ReactNode } from 'react';
import { FileKey2, MessageSquare, RefreshCw, ShieldCheck, UserPlus, Wifi } from 'lucide-react';
import { sendHeartbeat } from '../api/enrollment';
import type { UiTexts } from '../i18n';
import type { DocumentItem } from '../api/documents';
import { documentsTileFigures, RecentDocuments } from '../vault/RecentDocuments';
import type { Section } from './Sidebar';
import { awaitIgnoringFailure } from '../ui/bestEffort';
import { useEndpointTone } from '../ui/CoreStatus';
import { Card } from '../ui/ui';

function Tile({ icon, value, label, onClick, hint }: { icon: ReactNode; value: string; label: string; onClick: () => void; hint: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      title={hint}
      className="group flex flex-col items-start gap-3 rounded-2xl border border-slate-800 bg-slate-900/60 p-5 text-left transition hover:border-sky-500/50 hover:bg-slate-900"
    >
      <span className="rounded-lg bg-sky-500/10 p-2 text-sky-400 group-hover:bg-sky-500/20">{icon}</span>
      <span className="text-3xl font-semibold tabular-nums text-slate-50">{value}</span>
      <span className="text-sm text-slate-400">{label}</span>
    </button>
  );
}

export function HomeScreen({
  texts,
  nodeId,
  nodeName,
  nickname,
  onSection,
  chat,
  onOpenFriends,
  documents,
  userEmail,
  onOpenDocument,
  onDeleteDocument,
}: {
  documents: readonly DocumentItem[];
  userEmail: string;
  onOpenDocument: (doc: DocumentItem) => void;
  onDeleteDocument: (doc: DocumentItem) => void;
  texts: UiTexts;
  nodeId: string;
  nodeName: string;
  nickname?: string;
  onSection: (section: Section) => void;
  /** Online peers, all peers, unread messages, contacts and received requests, from the chat's lists. */
  chat: { online: number; peers: number; unread: number; friends: number; incoming: number };
  /** Opens the contacts dialog. */
  onOpenFriends: () => void;
}) {
  const t = texts;
  const [syncing, setSyncing] = useState(false);
  const sync = () => {
    if (!nodeId) return;
    setSyncing(true);
    // One beat on request; neither its reply nor its failure is shown.
    void awaitIgnoringFailure(() => sendHeartbeat(nodeId)).then(() => setSyncing(false));
  };
  const docFigures = documentsTileFigures(documents);
  const tone = useEndpointTone();

  return (
    <div className="mx-auto max-w-5xl space-y-6 p-8" data-testid="home-screen">
      <Card className="flex flex-wrap items-center justify-between gap-4">
        <div className="flex items-center gap-4">
          <div className={`rounded-xl border p-3 ${tone.box}`}>
            <ShieldCheck className={`h-8 w-8 ${tone.icon}`} aria-hidden />
          </div>
          <div>
            <h1 className="flex items-center gap-2 text-2xl font-semibold tracking-tight text-slate-50">
              <span data-testid="home-node-name">{nodeName}</span>
              {nickname && <span className="rounded-full bg-sky-500/15 px-2.5 py-0.5 font-mono text-xs text-sky-300">@{nickname}</span>}
            </h1>
            <p className={`mt-1 text-xs ${tone.line}`} data-testid="home-endpoint-mark">
              {t.verifiedEndpoint}
            </p>
            {!tone.online && <p className="text-xs text-amber-300">{t.coreOffline}</p>}
          </div>
        </div>
        <div className="flex gap-2">
          <button
            type="button"
            onClick={onOpenFriends}
            className="inline-flex items-center gap-2 rounded-lg border border-sky-500/40 bg-sky-500/10 px-3 py-2 text-sm text-sky-300 transition hover:bg-sky-500/20"
            data-testid="friends-button"
          >
            <UserPlus className="h-4 w-4" aria-hidden />
            {t.friendsBtn} ({chat.friends})
            {chat.incoming > 0 && (
              <span className="rounded-full bg-amber-500 px-1.5 text-[11px] font-bold text-slate-950" data-testid="friends-request-chip">
                {chat.incoming}
              </span>
            )}
          </button>
          <button
            type="button"
            onClick={sync}
            className="inline-flex items-center gap-2 rounded-lg border border-sky-500/40 bg-sky-500/10 px-3 py-2 text-sm text-sky-300 transition hover:bg-sky-500/20"
            data-testid="sync-button"
          >
            <RefreshCw className={syncing ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} aria-hidden />
            {t.syncPqc}
          </button>
        </div>
      </Card>

      <div className="grid grid-cols-1 gap-4 sm:grid-cols-3">
        <Tile icon={<FileKey2 className="h-5 w-5" />} value={String(docFigures.count)} label={`${t.vlenvDocs} (${docFigures.size})`} hint={t.navVault} onClick={() => onSection('documents')} />
        <Tile icon={<Wifi className="h-5 w-5" />} value={`${chat.online}/${chat.peers}`} label={t.onlinePeers} hint={t.onlinePeers} onClick={() => onSection('mesh')} />
        <Tile icon={<MessageSquare className="h-5 w-5" />} value={String(chat.unread)} label={t.unreadMsgs} hint={t.unreadMsgs} onClick={() => onSection('mesh')} />
      </div>

      <Card>
        <div className="mb-4 flex items-center justify-between">
          <h2 className="text-base font-semibold text-slate-100">{t.recentDocs}</h2>
          <button type="button" onClick={() => onSection('documents')} className="text-sm text-sky-400 hover:text-sky-300">
            {t.openFullVault}
          </button>
        </div>
        <RecentDocuments documents={documents} userEmail={userEmail} deleteLabel={t.deleteDocTooltip} onOpen={onOpenDocument} onDelete={onDeleteDocument} />
      </Card>
    </div>
  );
}
