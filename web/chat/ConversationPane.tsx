// The open conversation: header, history with older pages on demand, and the composer.

import { useLayoutEffect, useRef, type ReactNode } from 'react';
import { ChevronUp, LoaderCircle, PhoneCall, Pin, Users } from 'lucide-react';
import type { MeshGroup, MeshPeer } from '../api/mesh';
import { cx } from '../ui/ui';
import { Composer } from './Composer';
import { formatLastSeen, osLabel, str, withFileLimit } from '../ui/format';
import { groupKey, isOnline, membersOf, ownerOf, peerKey } from './listLogic';
import { MessageBubble, type VoiceBubble } from './MessageBubble';
import type { Chat } from './useChat';
import { OLDER_TRIGGER_PX } from './useConversation';

export interface CallSlot {
  /** Starts a call with the open peer or group. */
  onStartCall?: (target: { peer: MeshPeer | null; group: MeshGroup | null }) => void;
  callDisabled?: boolean;
  /** An offer is under way: the button shows a spinner. */
  starting?: boolean;
}

function HeaderPin({ chat, pinKey }: { chat: Chat; pinKey: string }) {
  const pinned = chat.lists.pinnedChats.includes(pinKey);
  return (
    <button
      type="button"
      title={pinned ? chat.texts.unpinChatTooltip : chat.texts.pinChatTooltip}
      aria-pressed={pinned}
      onClick={() => chat.lists.togglePinnedChat(pinKey)}
      className={cx('rounded-lg border p-2', pinned ? 'border-amber-500/50 bg-amber-500/15 text-amber-300' : 'border-slate-700 text-slate-400 hover:text-slate-100')}
    >
      <Pin className={cx('h-4 w-4', pinned && 'fill-amber-400')} aria-hidden />
    </button>
  );
}

function CallButton({ chat, slot, tooltip }: { chat: Chat; slot: CallSlot; tooltip: string }) {
  if (!slot.onStartCall) return null;
  const { selectedPeer: peer, selectedGroup: group } = chat.lists;
  return (
    <button
      type="button"
      title={tooltip}
      disabled={slot.callDisabled}
      onClick={() => slot.onStartCall?.({ peer, group })}
      data-testid="call-start"
      className="inline-flex items-center gap-1 rounded-lg border border-emerald-500/40 px-3 py-2 text-xs text-emerald-300 hover:bg-emerald-500/10 disabled:opacity-40"
    >
      {slot.starting ? <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden /> : <PhoneCall className="h-4 w-4" aria-hidden />}
      {chat.texts.pqcCallBtn}
    </button>
  );
}

function PeerHeader({ chat, peer, slot }: { chat: Chat; peer: MeshPeer; slot: CallSlot }) {
  const t = chat.texts;
  const online = isOnline(peer);
  const owner = ownerOf(peer, chat.lists.friends);
  const seen = online ? t.lastSeenNow : `${t.lastSeenLabel}: ${formatLastSeen(str(peer.last_seen_at) || peer.last_message_at, 'Offline')}`;
  return (
    <div className="flex items-center gap-3 border-b border-slate-800 px-5 py-3" data-testid="conversation-header">
      <span className={cx('h-2.5 w-2.5 rounded-full', online ? 'bg-emerald-400' : 'bg-slate-600')} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-sm font-semibold text-slate-100">
          <span data-testid="conversation-title">{str(peer.name)}</span>
          {owner.nickname && <span className="font-mono text-xs text-sky-300">@{owner.nickname}</span>}
          {owner.name && <span className="text-xs text-slate-400">{owner.name}</span>}
          <span className="rounded bg-slate-800 px-1.5 py-0.5 text-[10px] text-slate-400">{osLabel(peer.os_name, peer.node_type).label}</span>
        </div>
        <div className="truncate text-[11px] text-slate-500">
          {t.peerChannelSub} · {seen} · {str(peer.tunnel_ip) || 'Mesh'}
        </div>
      </div>
      <HeaderPin chat={chat} pinKey={peerKey(peer)} />
      <CallButton chat={chat} slot={slot} tooltip={t.pqcCallTooltip} />
    </div>
  );
}

function GroupHeader({ chat, group, slot }: { chat: Chat; group: MeshGroup; slot: CallSlot }) {
  const t = chat.texts;
  const members = membersOf(group);
  const creator = str(group.creator_node_id) === chat.nodeId;
  return (
    <div className="flex items-center gap-3 border-b border-slate-800 px-5 py-3" data-testid="conversation-header">
      <Users className="h-5 w-5 text-emerald-400" aria-hidden />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold text-slate-100" data-testid="conversation-title">{str(group.name)}</div>
        <div className="truncate text-[11px] text-slate-500">
          {t.groupHeaderSub} ({members.length} {t.nodesWord}) + {t.signatureLabel} · {members.map((m) => str(m.name)).join(', ')}
        </div>
      </div>
      <HeaderPin chat={chat} pinKey={groupKey(group)} />
      <CallButton chat={chat} slot={slot} tooltip={t.groupCallTooltip} />
      <button
        type="button"
        data-testid="group-delete-leave"
        onClick={() => chat.groups.askDeleteOrLeave(group)}
        className="rounded-lg border border-red-500/40 px-3 py-2 text-xs text-red-300 hover:bg-red-500/10"
      >
        {creator ? t.deleteGroupBtn : t.leaveGroupBtn}
      </button>
    </div>
  );
}

export function ConversationPane({ chat, call = {}, voiceBubble, recorder }: { chat: Chat; call?: CallSlot; voiceBubble?: VoiceBubble; recorder?: ReactNode }) {
  const { texts: t, lists, conversation: c, composer } = chat;
  const lastTop = useRef(0);
  const historyRef = useRef<HTMLDivElement | null>(null);
  const held = useRef({ key: '', firstId: '', height: 0 });
  const firstId = c.conversationMessages[0]?.id ?? '';
  // Older messages put in front keep the shown ones where they were.
  useLayoutEffect(() => {
    const el = historyRef.current;
    if (!el) return;
    const before = held.current;
    if (before.key === c.selectionKey && before.firstId && firstId !== before.firstId && el.scrollTop <= OLDER_TRIGGER_PX) {
      el.scrollTop += el.scrollHeight - before.height;
      lastTop.current = el.scrollTop;
    }
    held.current = { key: c.selectionKey, firstId, height: el.scrollHeight };
  });
  const peer = lists.selectedPeer;
  const group = lists.selectedGroup;
  if (!peer && !group) {
    return (
      <div className="flex flex-1 items-center justify-center p-10 text-center text-sm text-slate-500" data-testid="conversation-empty">
        {withFileLimit(t.selectPeerHint)}
      </div>
    );
  }
  return (
    <div className="flex min-w-0 flex-1 flex-col" data-testid="conversation">
      {group ? <GroupHeader chat={chat} group={group} slot={call} /> : <PeerHeader chat={chat} peer={peer!} slot={call} />}
      <div
        className="flex-1 space-y-2 overflow-y-auto px-5 py-4"
        data-testid="history"
        ref={historyRef}
        onScroll={(e) => {
          // Only a move towards the top: the smooth scroll to the newest message starts there too.
          const top = e.currentTarget.scrollTop;
          const upward = top < lastTop.current;
          lastTop.current = top;
          if (upward && top <= OLDER_TRIGGER_PX && c.hasMore && !c.loadingOlder) void c.loadOlderMessages();
        }}
      >
        {c.hasMore && (
          <div className="flex justify-center">
            <button
              type="button"
              disabled={c.loadingOlder}
              onClick={() => void c.loadOlderMessages()}
              data-testid="load-older"
              className="inline-flex items-center gap-1 rounded-full border border-slate-700 px-3 py-1 text-xs text-slate-400 hover:text-slate-100 disabled:opacity-60"
            >
              {c.loadingOlder ? <LoaderCircle className="h-3.5 w-3.5 animate-spin" aria-hidden /> : <ChevronUp className="h-3.5 w-3.5" aria-hidden />}
              {c.loadingOlder ? t.loadingOlderMsgs : t.loadOlderMsgsBtn}
            </button>
          </div>
        )}
        {c.conversationMessages.map((m) => (
          <MessageBubble
            key={m.id}
            msg={m}
            mine={str(m.sender_node_id) === chat.nodeId}
            inGroup={!!group}
            text={c.decryptedTexts[m.id]}
            openedName={c.openedNames[m.id]}
            texts={t}
            onOpenAttachment={c.openAttachment}
            onEdit={composer.startEdit}
            onDelete={composer.deleteChatMessage}
            voiceBubble={voiceBubble}
          />
        ))}
        <div ref={c.endRef} />
      </div>
      <Composer chat={chat} recorder={recorder} />
    </div>
  );
}
