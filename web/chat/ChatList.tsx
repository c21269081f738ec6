// The chat screen's left column: title and buttons, search, filter chips, groups and peers.

import type { ReactNode } from 'react';
import { Laptop, Phone, Pin, Search, Users, X } from 'lucide-react';
import type { MeshGroup, MeshPeer } from '../api/mesh';
import { cx } from '../ui/ui';
import { formatLastSeen, num, osLabel, str } from '../ui/format';
import { CHAT_FILTERS, groupKey, isOnline, membersOf, ownerOf, peerKey, type ChatFilter } from './listLogic';
import type { Chat } from './useChat';

function PinToggle({ pinned, onToggle, texts }: { pinned: boolean; onToggle: () => void; texts: Chat['texts'] }) {
  return (
    <button
      type="button"
      title={pinned ? texts.unpinChatTooltip : texts.pinChatTooltip}
      aria-pressed={pinned}
      data-testid="pin-toggle"
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
      className="rounded p-1 text-slate-500 hover:bg-slate-800 hover:text-amber-300"
    >
      <Pin className={cx('h-3.5 w-3.5', pinned && 'fill-amber-400 text-amber-400')} aria-hidden />
    </button>
  );
}

function Badge({ count }: { count: number }) {
  return count > 0 ? (
    <span className="rounded-full bg-red-600 px-2 py-0.5 text-[11px] font-semibold text-white" data-testid="unread-badge">
      {count}
    </span>
  ) : null;
}

/** A clickable row of the list, highlighted when selected and less strongly when unread. */
function Row({ kind, id, tone, selected, unread, onSelect, children }: {
  kind: 'group-row' | 'peer-row';
  id: string;
  tone: 'emerald' | 'sky';
  selected: boolean;
  unread: boolean;
  onSelect: () => void;
  children: ReactNode;
}) {
  const look = {
    emerald: ['border-emerald-500/60 bg-emerald-500/15', 'border-emerald-500/30 bg-emerald-500/5'],
    sky: ['border-sky-500/60 bg-sky-500/15', 'border-sky-500/30 bg-sky-500/5'],
  }[tone];
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid={kind}
      data-id={id}
      onClick={onSelect}
      className={cx('cursor-pointer rounded-lg border px-3 py-2 transition', selected ? look[0] : unread ? look[1] : 'border-transparent hover:bg-slate-800/60')}
    >
      {children}
    </div>
  );
}

function GroupRow({ chat, group }: { chat: Chat; group: MeshGroup }) {
  const { texts: t, lists } = chat;
  const members = membersOf(group);
  const online = members.filter(isOnline).length;
  const unread = num(group.unread_count);
  const selected = lists.selectedGroup?.id === group.id;
  return (
    <Row kind="group-row" id={group.id} tone="emerald" selected={selected} unread={unread > 0} onSelect={() => lists.selectGroup(group)}>
      <div className="flex items-center gap-2">
        <Users className="h-4 w-4 text-emerald-400" aria-hidden />
        <span className="flex-1 truncate text-sm font-medium text-slate-100" data-testid="row-name">{str(group.name)}</span>
        <PinToggle pinned={lists.pinnedChats.includes(groupKey(group))} onToggle={() => lists.togglePinnedChat(groupKey(group))} texts={t} />
        <Badge count={unread} />
      </div>
      <div className="mt-0.5 text-[11px] text-slate-500">
        {members.length} {t.groupNodesFanOut}
        {online > 0 && (
          <span className="ml-2 text-emerald-400">
            ● {online} {t.onlineNodesShort}
          </span>
        )}
      </div>
    </Row>
  );
}

function PeerRow({ chat, peer }: { chat: Chat; peer: MeshPeer }) {
  const { texts: t, lists } = chat;
  const online = isOnline(peer);
  const os = osLabel(peer.os_name, peer.node_type);
  const owner = ownerOf(peer, lists.friends);
  const unread = num(peer.unread_count);
  const selected = lists.selectedPeer?.node_id === peer.node_id;
  const who = owner.nickname ? (owner.name ? `@${owner.nickname} · ${owner.name}` : `@${owner.nickname}`) : str(peer.owner_email);
  return (
    <Row kind="peer-row" id={peer.node_id} tone="sky" selected={selected} unread={unread > 0} onSelect={() => lists.selectPeer(peer)}>
      <div className="flex items-center gap-2">
        <span className={cx('h-2 w-2 rounded-full', online ? 'bg-emerald-400 shadow-[0_0_6px_rgba(52,211,153,0.9)]' : 'bg-slate-600')} />
        <span className="flex-1 truncate text-sm font-medium text-slate-100" data-testid="row-name">{str(peer.name)}</span>
        <span className="inline-flex items-center gap-1 rounded bg-slate-800 px-1.5 py-0.5 text-[10px] text-slate-400">
          {os.mobile ? <Phone className="h-3 w-3" aria-hidden /> : <Laptop className="h-3 w-3" aria-hidden />}
          {os.label}
        </span>
        <PinToggle pinned={lists.pinnedChats.includes(peerKey(peer))} onToggle={() => lists.togglePinnedChat(peerKey(peer))} texts={t} />
        <Badge count={unread} />
      </div>
      <div className="mt-0.5 flex justify-between gap-2 text-[11px] text-slate-500">
        <span className="truncate">{who}</span>
        <span>{online ? t.lastSeenNow : formatLastSeen(str(peer.last_seen_at) || peer.last_message_at, 'Offline')}</span>
      </div>
    </Row>
  );
}

export function ChatList({ chat, onOpenFriends }: { chat: Chat; onOpenFriends?: () => void }) {
  const { texts: t, lists, groups } = chat;
  const labels: Record<ChatFilter, string> = {
    all: t.chatFilterAll,
    unread: lists.unreadTotal > 0 ? `${t.chatFilterUnread} (${lists.unreadTotal})` : t.chatFilterUnread,
    online: t.chatFilterOnline,
    groups: t.chatFilterGroups,
  };
  return (
    <div className="flex w-[360px] shrink-0 flex-col border-r border-slate-800 bg-slate-950/60" data-testid="chat-list">
      <div className="flex items-center gap-2 border-b border-slate-800 px-4 py-4">
        <h2 className="flex-1 text-base font-semibold text-slate-100">{t.meshTitle}</h2>
        <button type="button" title={t.addGroupTooltip} onClick={groups.openNewGroup} data-testid="add-group" className="rounded-lg border border-emerald-500/40 px-2 py-1 text-xs text-emerald-300 hover:bg-emerald-500/10">
          {t.addGroupBtn}
        </button>
        <button type="button" onClick={onOpenFriends} className="relative rounded-lg border border-sky-500/40 px-2 py-1 text-xs text-sky-300 hover:bg-sky-500/10">
          {t.addFriendBtn}
          {lists.incomingRequests > 0 && <span className="ml-1 rounded-full bg-amber-500 px-1.5 text-[10px] font-bold text-slate-950">{lists.incomingRequests}</span>}
        </button>
      </div>
      <div className="space-y-2 px-4 py-3">
        <div className="flex items-center gap-2 rounded-lg border border-slate-800 bg-slate-900 px-2">
          <Search className="h-4 w-4 text-slate-500" aria-hidden />
          <input
            value={lists.chatSearch}
            onChange={(e) => lists.setChatSearch(e.target.value)}
            placeholder={t.chatSearchPlaceholder}
            data-testid="chat-search"
            className="flex-1 bg-transparent py-2 text-sm text-slate-100 outline-none"
          />
          {lists.chatSearch && (
            <button type="button" onClick={() => lists.setChatSearch('')} aria-label="clear" className="text-slate-500 hover:text-slate-200">
              <X className="h-4 w-4" aria-hidden />
            </button>
          )}
        </div>
        <div className="flex flex-wrap gap-1">
          {CHAT_FILTERS.map((f) => (
            <button
              key={f}
              type="button"
              data-testid={`filter-${f}`}
              aria-pressed={lists.chatFilter === f}
              onClick={() => lists.setChatFilter(f)}
              className={cx('rounded-full px-3 py-1 text-xs', lists.chatFilter === f ? 'bg-sky-500/20 text-sky-200 ring-1 ring-sky-500/50' : 'bg-slate-800 text-slate-400 hover:text-slate-200')}
            >
              {labels[f]}
            </button>
          ))}
        </div>
      </div>
      <div className="flex-1 space-y-4 overflow-y-auto px-3 pb-4">
        {lists.groupRows.length > 0 && (
          <section>
            <h3 className="px-1 pb-1 text-[11px] font-semibold uppercase tracking-wide text-emerald-400/80" data-testid="groups-header">
              {t.encryptedGroupsHeader} ({lists.groupRows.length})
            </h3>
            {lists.groupRows.map((g) => (
              <GroupRow key={g.id} chat={chat} group={g} />
            ))}
          </section>
        )}
        {lists.chatFilter !== 'groups' && (
          <section>
            <h3 className="px-1 pb-1 text-[11px] font-semibold uppercase tracking-wide text-sky-400/80" data-testid="direct-header">
              {t.directNodesHeader} ({lists.directRows.length})
            </h3>
            {lists.peerList.length === 0 && (
              <div className="rounded-lg border border-dashed border-slate-700 p-3 text-center text-xs text-slate-400">
                <p>{t.noFriendNodes}</p>
                <button type="button" onClick={onOpenFriends} className="mt-2 text-sky-300 hover:text-sky-200">
                  {t.addFriendByNick}
                </button>
              </div>
            )}
            {lists.directRows.map((p) => (
              <PeerRow key={p.node_id} chat={chat} peer={p} />
            ))}
          </section>
        )}
        {lists.peerList.length > 0 && lists.groupRows.length === 0 && lists.directRows.length === 0 && (
          <p className="px-1 text-xs text-slate-500" data-testid="no-matching-chats">{t.noMatchingChats}</p>
        )}
      </div>
    </div>
  );
}
