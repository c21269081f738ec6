// The contacts dialog: the user's handle, the directory search with friend requests, and the
// three tabs of confirmed contacts, received and sent requests.

import type { FormEvent, ReactNode } from 'react';
import { Check, Copy, LoaderCircle, MessageSquare, PhoneCall, Search, Trash2, UserCheck, Users, X } from 'lucide-react';
import type { Friendship, UserSearchResult } from '../api/contacts';
import type { UiTexts } from '../i18n';
import { cx } from '../ui/ui';
import { contactCounts, contactNodes, filterContacts, resultAction } from './contactLogic';
import type { Contacts, FriendsTab } from './useContacts';

const smallBtn = 'inline-flex items-center gap-1.5 rounded-lg px-2.5 py-1.5 text-xs font-medium transition disabled:cursor-not-allowed disabled:opacity-40';

function CountsChip({ online, verified, texts }: { online: number; verified: number; texts: UiTexts }) {
  return (
    <span className="rounded-full bg-emerald-500/10 px-2 py-0.5 text-[11px] text-emerald-300">
      {online} {texts.onlineNodesShort} · {verified} {texts.verifiedNodesShort}
    </span>
  );
}

function Empty({ children }: { children: ReactNode }) {
  return <div className="rounded-xl border border-dashed border-slate-700 p-6 text-center text-sm text-slate-500">{children}</div>;
}

function ResultRow({ result, contacts, texts }: { result: UserSearchResult; contacts: Contacts; texts: UiTexts }) {
  const action = resultAction(result);
  const online = result.online_nodes_count ?? 0;
  const verified = result.verified_nodes_count ?? 0;
  const run = () => {
    if (action === 'chat') return contacts.openChatWithContact(result.email, result.nickname);
    if (action === 'add') return void contacts.sendContactRequest(result.nickname ?? '', false);
    void contacts.answerResult(result, action);
  };
  const label = { chat: texts.connectedChatBtn, accept: texts.acceptBtn, withdraw: texts.pendingCancelBtn, add: texts.addContactBtn }[action];
  return (
    <div className="flex items-center justify-between gap-3 rounded-lg border border-slate-800 bg-slate-900/60 px-3 py-2" data-testid="search-result">
      <div className="min-w-0">
        <div className="flex flex-wrap items-center gap-2 text-sm text-slate-100">
          <span className="font-medium">{result.full_name || result.name || result.nickname}</span>
          <span className="font-mono text-xs text-sky-300">@{result.nickname}</span>
          {result.same_org && <span className="rounded-full bg-violet-500/15 px-2 text-[11px] text-violet-300">{texts.sameOrgBadge}</span>}
        </div>
        <div className="flex flex-wrap items-center gap-2 text-xs text-slate-500">
          <span className="truncate">{result.email}</span>
          {(online > 0 || verified > 0) && <CountsChip online={online} verified={verified} texts={texts} />}
        </div>
      </div>
      <button type="button" onClick={run} data-testid={`result-${action}`} className={cx(smallBtn, action === 'add' ? 'bg-sky-500 text-slate-950' : 'border border-slate-700 text-slate-200')}>
        {action === 'chat' && <MessageSquare className="h-3.5 w-3.5" aria-hidden />}
        {action === 'accept' && <UserCheck className="h-3.5 w-3.5" aria-hidden />}
        {label}
      </button>
    </div>
  );
}

function ContactRow({ friend, contacts, texts }: { friend: Friendship; contacts: Contacts; texts: UiTexts }) {
  const nodes = contactNodes(contacts.peers, friend);
  const { online, verified } = contactCounts(friend, nodes);
  const noNode = nodes.length === 0;
  const remove = () => {
    if (!window.confirm(`${texts.confirmRemoveFriend} @${friend.peer_nickname}?`)) return;
    void contacts.removeRequest(friend.friendship_id, { andPeers: true });
  };
  return (
    <div className="flex items-center justify-between gap-3 rounded-lg border border-slate-800 bg-slate-900/60 px-3 py-2" data-testid="contact-row">
      <div className="min-w-0">
        <div className="flex items-center gap-2 text-sm text-slate-100">
          <span className={cx('h-2 w-2 rounded-full', online > 0 ? 'bg-emerald-400' : 'bg-slate-600')} />
          <span className="font-medium">{friend.peer_name}</span>
          <span className="font-mono text-xs text-sky-300">@{friend.peer_nickname}</span>
        </div>
        <div className="flex flex-wrap items-center gap-2 text-xs text-slate-500">
          <span className="truncate">{friend.peer_email}</span>
          <CountsChip online={online} verified={verified} texts={texts} />
        </div>
      </div>
      <div className="flex shrink-0 gap-1.5">
        <button type="button" disabled={noNode} title={noNode ? texts.noActiveNodeForContact : texts.openChatBtn} onClick={() => contacts.openChatWithContact(friend.peer_email, friend.peer_nickname)} className={cx(smallBtn, 'border border-sky-500/40 text-sky-300')} data-testid="contact-chat">
          <MessageSquare className="h-3.5 w-3.5" aria-hidden />
          {texts.openChatBtn}
        </button>
        <button
          type="button"
          disabled={noNode || contacts.callBusy || !contacts.callAvailable}
          title={noNode ? texts.noActiveNodeForContact : texts.callContactBtn}
          onClick={() => void contacts.callContact(friend.peer_email, friend.peer_nickname)}
          className={cx(smallBtn, 'border border-emerald-500/40 text-emerald-300')}
          data-testid="contact-call"
        >
          <PhoneCall className="h-3.5 w-3.5" aria-hidden />
          {texts.callContactBtn}
        </button>
        <button type="button" title={texts.removeContactTooltip} onClick={remove} className={cx(smallBtn, 'text-slate-500 hover:text-red-300')}>
          <Trash2 className="h-3.5 w-3.5" aria-hidden />
        </button>
      </div>
    </div>
  );
}

function RequestRow({ friend, amber, children }: { friend: Friendship; amber?: boolean; children: ReactNode }) {
  return (
    <div className={cx('flex items-center justify-between gap-3 rounded-lg border px-3 py-2', amber ? 'border-amber-500/40 bg-amber-500/10' : 'border-slate-800 bg-slate-900/60')} data-testid="request-row">
      <div className="min-w-0 text-sm">
        <div className="text-slate-100">
          <span className="font-medium">{friend.peer_name}</span> <span className="font-mono text-xs text-sky-300">@{friend.peer_nickname}</span>
        </div>
        <div className="truncate text-xs text-slate-500">{friend.peer_email}</div>
      </div>
      <div className="flex shrink-0 gap-1.5">{children}</div>
    </div>
  );
}

export function FriendsDialog({ contacts, texts, nickname }: { contacts: Contacts; texts: UiTexts; nickname?: string }) {
  if (!contacts.friendsDialogOpen) return null;
  const { friends, incoming_requests: incoming, outgoing_requests: outgoing } = contacts.friendList;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void contacts.sendContactRequest(contacts.searchText, true);
  };
  const tab = (id: FriendsTab, label: string, count: number, chip = false) => (
    <button
      type="button"
      onClick={() => contacts.setFriendsTab(id)}
      data-testid={`tab-${id}`}
      className={cx('flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm', contacts.friendsTab === id ? 'bg-sky-500/15 text-sky-200 ring-1 ring-sky-500/40' : 'text-slate-400 hover:text-slate-100')}
    >
      {label} ({count})
      {chip && count > 0 && <span className="rounded-full bg-amber-500 px-1.5 text-[11px] font-bold text-slate-950">{count}</span>}
    </button>
  );
  const shown = filterContacts(friends, contacts.contactFilter);

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/60 p-4" data-testid="friends-dialog">
      <div className="flex max-h-[88vh] w-full max-w-2xl flex-col gap-4 rounded-2xl border border-slate-800 bg-slate-950 p-6 shadow-2xl">
        <div className="flex items-start justify-between gap-3">
          <div className="space-y-2">
            <h2 className="flex items-center gap-2 text-lg font-semibold text-slate-50">
              <Users className="h-5 w-5 text-sky-400" aria-hidden />
              {texts.friendsModalTitle}
            </h2>
            {nickname && (
              <div className="flex items-center gap-2 text-xs text-slate-400">
                <span>{texts.yourHandleLabel}:</span>
                <span className="rounded-full bg-sky-500/15 px-2 py-0.5 font-mono text-sky-300">@{nickname}</span>
                <button type="button" onClick={() => void contacts.copyHandle(nickname)} className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-slate-300 hover:bg-slate-800" data-testid="copy-handle">
                  {contacts.handleCopied ? <Check className="h-3.5 w-3.5 text-emerald-400" aria-hidden /> : <Copy className="h-3.5 w-3.5" aria-hidden />}
                  {contacts.handleCopied ? texts.copiedBadge : texts.copyHandleBtn}
                </button>
              </div>
            )}
          </div>
          <button type="button" onClick={contacts.closeFriendsDialog} className="rounded-lg p-1 text-slate-400 hover:bg-slate-800 hover:text-slate-100" aria-label="close" data-testid="friends-close">
            <X className="h-5 w-5" aria-hidden />
          </button>
        </div>

        <form onSubmit={submit} className="flex gap-2" data-testid="friend-search-form">
          <div className="relative flex-1">
            <Search className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-slate-500" aria-hidden />
            <input
              name="friendSearch"
              value={contacts.searchText}
              onChange={(e) => contacts.setSearchText(e.target.value)}
              placeholder={texts.friendsSearchPlaceholder}
              className="w-full rounded-lg border border-slate-700 bg-slate-950/70 py-2.5 pl-9 pr-8 text-sm text-slate-100 outline-none focus:border-sky-500"
            />
            {contacts.searchText && (
              <button type="button" onClick={contacts.clearSearch} className="absolute right-2 top-1/2 -translate-y-1/2 text-slate-500 hover:text-slate-200" aria-label="clear">
                <X className="h-4 w-4" aria-hidden />
              </button>
            )}
          </div>
          <button type="submit" disabled={!contacts.searchText.trim()} className="rounded-lg bg-sky-500 px-3 py-2 text-sm font-semibold text-slate-950 disabled:opacity-40">
            {texts.sendFriendReqBtn}
          </button>
        </form>

        {contacts.success && <div className="rounded-lg border border-emerald-500/40 bg-emerald-500/10 px-3 py-2 text-sm text-emerald-300" data-testid="friends-success">{contacts.success}</div>}
        {contacts.error && <div className="rounded-lg border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-300" data-testid="friends-error">{contacts.error}</div>}

        {contacts.query.length >= 2 && (
          <div className="max-h-56 space-y-2 overflow-y-auto" data-testid="search-results">
            {contacts.searching ? (
              <div className="flex items-center gap-2 text-sm text-slate-400">
                <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />
                {texts.searchingDirectory}
              </div>
            ) : contacts.results.length === 0 ? (
              <Empty>{texts.noSearchUsersFound}</Empty>
            ) : (
              contacts.results.map((r, i) => <ResultRow key={r.user_id ?? r.id ?? r.email ?? i} result={r} contacts={contacts} texts={texts} />)
            )}
          </div>
        )}

        <div className="flex gap-2 border-b border-slate-800 pb-2">
          {tab('contacts', texts.contactsTab, friends.length)}
          {tab('received', texts.receivedTab, incoming.length, true)}
          {tab('sent', texts.sentTab, outgoing.length)}
        </div>

        <div className="min-h-0 flex-1 space-y-2 overflow-y-auto" data-testid="friends-list">
          {contacts.friendsTab === 'contacts' && (
            <>
              {friends.length > 2 && (
                <input
                  name="contactFilter"
                  value={contacts.contactFilter}
                  onChange={(e) => contacts.setContactFilter(e.target.value)}
                  placeholder={texts.filterContactsPlaceholder}
                  className="w-full rounded-lg border border-slate-700 bg-slate-950/70 px-3 py-2 text-sm text-slate-100 outline-none focus:border-sky-500"
                />
              )}
              {friends.length === 0 ? <Empty>{texts.noFriendsYet}</Empty> : shown.map((f) => <ContactRow key={f.friendship_id} friend={f} contacts={contacts} texts={texts} />)}
            </>
          )}
          {contacts.friendsTab === 'received' &&
            (incoming.length === 0 ? (
              <Empty>{texts.noIncomingReqs}</Empty>
            ) : (
              incoming.map((f) => (
                <RequestRow key={f.friendship_id} friend={f} amber>
                  <button type="button" onClick={() => void contacts.acceptRequest(f.friendship_id)} className={cx(smallBtn, 'bg-emerald-500 text-slate-950')} data-testid="request-accept">
                    <UserCheck className="h-3.5 w-3.5" aria-hidden />
                    {texts.acceptBtn}
                  </button>
                  <button type="button" onClick={() => void contacts.removeRequest(f.friendship_id)} className={cx(smallBtn, 'border border-slate-700 text-slate-300')} data-testid="request-decline">
                    {texts.rejectBtn}
                  </button>
                </RequestRow>
              ))
            ))}
          {contacts.friendsTab === 'sent' &&
            (outgoing.length === 0 ? (
              <Empty>{texts.noOutgoingReqs}</Empty>
            ) : (
              outgoing.map((f) => (
                <RequestRow key={f.friendship_id} friend={f}>
                  <button type="button" onClick={() => void contacts.removeRequest(f.friendship_id)} className={cx(smallBtn, 'border border-slate-700 text-slate-300')} data-testid="request-withdraw">
                    {texts.cancelReqBtn}
                  </button>
                </RequestRow>
              ))
            ))}
        </div>
      </div>
    </div>
  );
}
