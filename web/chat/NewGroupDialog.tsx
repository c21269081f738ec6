// The new-group dialog: a name and the member nodes chosen among the peers.

import { Check, Users, X } from 'lucide-react';
import { cx } from '../ui/ui';
import { str } from '../ui/format';
import { isOnline } from './listLogic';
import type { Chat } from './useChat';

export function NewGroupDialog({ chat }: { chat: Chat }) {
  const { texts: t, groups: g, lists } = chat;
  if (!g.dialogOpen) return null;
  const candidates = lists.peerList;
  const allChosen = candidates.length > 0 && g.chosen.length === candidates.length;
  const canSubmit = !g.creatingGroup && !!g.groupName.trim() && g.chosen.length > 0;
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/60 p-4" data-testid="new-group-dialog">
      <form
        className="w-full max-w-lg rounded-2xl border border-emerald-500/30 bg-slate-950 p-6 shadow-2xl"
        onSubmit={(e) => {
          e.preventDefault();
          void g.submitGroup();
        }}
      >
        <div className="mb-4 flex items-start gap-3">
          <Users className="mt-0.5 h-6 w-6 text-emerald-400" aria-hidden />
          <div className="flex-1">
            <h2 className="text-lg font-semibold text-slate-50">{t.newGroupModalTitle}</h2>
            <p className="text-xs text-slate-400">{t.newGroupModalSub}</p>
          </div>
          <button type="button" aria-label="close" onClick={() => g.setDialogOpen(false)} className="text-slate-500 hover:text-slate-200">
            <X className="h-5 w-5" aria-hidden />
          </button>
        </div>
        <label className="mb-1 block text-xs text-slate-400" htmlFor="group-name">
          {t.groupNameLabel}
        </label>
        <input
          id="group-name"
          required
          value={g.groupName}
          onChange={(e) => g.setGroupName(e.target.value)}
          placeholder={t.groupNamePlaceholder}
          data-testid="group-name"
          className="mb-4 w-full rounded-lg border border-slate-800 bg-slate-900 px-3 py-2 text-sm text-slate-100 outline-none focus:border-emerald-500/60"
        />
        <div className="mb-2 flex items-center justify-between text-xs text-slate-400">
          <span data-testid="chosen-count">
            {t.selectMemberNodes} ({g.chosen.length} {t.selectedWord})
          </span>
          {candidates.length > 0 && (
            <button type="button" data-testid="select-all" onClick={() => g.setChosen(allChosen ? [] : candidates.map((p) => p.node_id))} className="text-emerald-300 hover:text-emerald-200">
              {allChosen ? t.deselectAll : t.selectAll}
            </button>
          )}
        </div>
        <div className="mb-4 max-h-64 space-y-1 overflow-y-auto">
          {candidates.length === 0 && <p className="text-xs text-slate-500">{t.noPeersForGroup}</p>}
          {candidates.map((p) => {
            const chosen = g.chosen.includes(p.node_id);
            return (
              <div
                key={p.node_id}
                role="button"
                tabIndex={0}
                data-testid="group-candidate"
                data-id={p.node_id}
                onClick={() => g.toggleMember(p.node_id)}
                className={cx('flex cursor-pointer items-center gap-2 rounded-lg border px-3 py-2', chosen ? 'border-emerald-500/60 bg-emerald-500/10' : 'border-slate-800 hover:bg-slate-900')}
              >
                <div className="flex-1">
                  <div className="text-sm text-slate-100">{str(p.name)}</div>
                  <div className="text-[11px] text-slate-500">
                    {str(p.owner_email)} · {isOnline(p) ? t.onlineStatus : t.offlineStatus}
                  </div>
                </div>
                {chosen && <Check className="h-4 w-4 text-emerald-400" aria-hidden />}
              </div>
            );
          })}
        </div>
        <div className="flex justify-end gap-2">
          <button type="button" onClick={() => g.setDialogOpen(false)} className="rounded-lg border border-slate-700 px-4 py-2 text-sm text-slate-300">
            {t.cancel}
          </button>
          <button type="submit" disabled={!canSubmit} data-testid="create-group" className="rounded-lg bg-emerald-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-40">
            {g.creatingGroup ? t.creatingGroupBtn : t.createGroupBtn}
          </button>
        </div>
      </form>
    </div>
  );
}
