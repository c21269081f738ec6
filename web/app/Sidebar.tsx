// The shell's sidebar: identity, quorum and lock buttons, sections, language and account.

import type { ReactNode } from 'react';
import { Cpu, FileKey2, House, Lock, LogOut, MessageSquare, ShieldAlert, ShieldCheck } from 'lucide-react';
import type { LanguageCode, UiTexts } from '../i18n';
import { NodeStatusMark } from '../ui/CoreStatus';
import { LanguageSelect } from './LanguageSelect';
import { cx } from '../ui/ui';

export type Section = 'home' | 'documents' | 'mesh' | 'node';

export interface SidebarProps {
  texts: UiTexts;
  section: Section;
  onSection: (section: Section) => void;
  nodeName: string;
  email: string;
  nickname?: string;
  pendingQuorum: number;
  onOpenQuorum: () => void;
  /** Unread messages plus incoming contact requests. */
  meshBadge: number;
  language: LanguageCode;
  onLanguage: (code: LanguageCode) => void;
  onLock: () => void;
  onLogout: () => void;
}

function NavButton({ active, icon, label, onClick, badge }: { active: boolean; icon: ReactNode; label: string; onClick: () => void; badge?: number }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? 'page' : undefined}
      className={cx(
        'flex w-full items-center gap-3 rounded-lg px-3 py-2.5 text-left text-sm transition',
        active ? 'bg-sky-500/15 text-sky-200 ring-1 ring-sky-500/40' : 'text-slate-400 hover:bg-slate-800/70 hover:text-slate-100',
      )}
    >
      {icon}
      <span className="flex-1 truncate">{label}</span>
      {!!badge && badge > 0 && (
        <span className="rounded-full bg-red-600 px-2 py-0.5 text-[11px] font-semibold text-white" data-testid="mesh-badge">
          {badge}
        </span>
      )}
    </button>
  );
}

export function Sidebar(p: SidebarProps) {
  const t = p.texts;
  return (
    <aside className="flex w-64 shrink-0 flex-col overflow-y-auto border-r border-slate-800 bg-slate-950/80" data-testid="sidebar">
      <div className="flex items-center gap-3 border-b border-slate-800 px-5 py-5">
        <ShieldCheck className="h-8 w-8 text-sky-400" aria-hidden />
        <div className="min-w-0">
          <div className="text-lg font-semibold tracking-tight text-slate-50">Velmora</div>
          <NodeStatusMark nodeName={p.nodeName} texts={t} />
        </div>
      </div>

      <div className="space-y-2 px-3 pt-4">
        {p.pendingQuorum > 0 && (
          <button
            type="button"
            onClick={p.onOpenQuorum}
            data-testid="quorum-sidebar-button"
            className="flex w-full animate-pulse items-center gap-2 rounded-lg border border-amber-500/50 bg-amber-500/15 px-3 py-2 text-sm font-medium text-amber-300"
          >
            <ShieldAlert className="h-4 w-4" aria-hidden />
            <span className="flex-1 text-left">{t.sidebarQuorumBadge}</span>
            <span className="rounded-full bg-amber-500 px-2 text-xs font-bold text-slate-950">{p.pendingQuorum}</span>
          </button>
        )}
        <button
          type="button"
          onClick={p.onLock}
          title={t.lockVaultTitle}
          data-testid="lock-button"
          className="flex w-full items-center gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-sm font-medium text-amber-300 transition hover:bg-amber-500/20"
        >
          <Lock className="h-4 w-4" aria-hidden />
          <span className="flex-1 text-left">{t.lockVaultBtn}</span>
          <span className="rounded border border-amber-500/40 px-1.5 font-mono text-[11px]">⌘L</span>
        </button>
      </div>

      <nav className="flex-1 space-y-1 px-3 py-4">
        <NavButton active={p.section === 'home'} icon={<House className="h-4 w-4" aria-hidden />} label={t.navHome} onClick={() => p.onSection('home')} />
        <NavButton active={p.section === 'documents'} icon={<FileKey2 className="h-4 w-4" aria-hidden />} label={t.navVault} onClick={() => p.onSection('documents')} />
        <NavButton
          active={p.section === 'mesh'}
          icon={<MessageSquare className="h-4 w-4" aria-hidden />}
          label={t.navMesh}
          onClick={() => p.onSection('mesh')}
          badge={p.meshBadge}
        />
        <NavButton active={p.section === 'node'} icon={<Cpu className="h-4 w-4" aria-hidden />} label={t.navNode} onClick={() => p.onSection('node')} />
      </nav>

      <div className="space-y-3 border-t border-slate-800 px-5 py-4 text-xs">
        <div className="flex items-center justify-between gap-2 text-slate-400">
          <span>{t.languageLabel}</span>
          <LanguageSelect value={p.language} onChange={p.onLanguage} label={t.languageLabel} />
        </div>
        {p.nickname && <div className="font-mono text-sky-300">@{p.nickname}</div>}
        <div className="truncate text-slate-400" title={p.email} data-testid="sidebar-email">
          {p.email}
        </div>
        <button
          type="button"
          onClick={p.onLogout}
          className="flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-slate-400 transition hover:bg-red-500/10 hover:text-red-300"
        >
          <LogOut className="h-4 w-4" aria-hidden />
          {t.logout}
        </button>
      </div>
    </aside>
  );
}
