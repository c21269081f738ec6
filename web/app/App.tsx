// The page's root: draws the screen that the state of useApp calls for, and the shell with its
// sidebar, sections, dialogs and overlays.

import { useEffect } from 'react';
import { VoiceCallOverlay } from '../calls/VoiceCallOverlay';
import { ChatScreen } from '../chat/ChatScreen';
import { NewGroupDialog } from '../chat/NewGroupDialog';
import { ChatVoiceRecorder, voiceBubble } from './ChatVoice';
import { DocumentPreviewModal } from '../vault/DocumentPreviewModal';
import { ExportNotice } from '../vault/ExportNotice';
import { ConfirmDialog } from '../ui/ConfirmDialog';
import { EnrollScreen } from './EnrollScreen';
import { HomeScreen } from './HomeScreen';
import { LockScreen } from './LockScreen';
import { NodePage } from './NodePage';
import { chooseScreen } from './screen';
import { Sidebar } from './Sidebar';
import { SignInScreen } from './SignInScreen';
import { FullScreenSpinner } from '../ui/ui';
import { FriendsDialog } from '../contacts/FriendsDialog';
import { QuorumApprovalModal } from '../quorum/QuorumApprovalModal';
import { VaultScreen } from '../vault/VaultScreen';
import { VaultDialogs } from '../vault/VaultDialogs';
import { useApp } from './useApp';

export default function App() {
  const app = useApp();
  const { texts, language, setLanguage, identity, section, setSection, preview, closePreview, lock, calls, confirmRequest, setConfirmRequest } = app;
  const { vault, chat, quorum, contacts, lockVault } = app;
  const { loading, session, notice } = app.sessionState;
  const { locked, setLocked, needsPinSetup, setNeedsPinSetup, pinCheck, pinStatusKnown, pinGate, retryPinStatus, idleMinutes, changeIdleMinutes } = lock;
  const { currentCall } = calls;
  const { enrolled, unlink } = app.identityChanges;
  const { logout, login, askDeleteAccount } = app.sessionControl;
  const hasSession = session !== null;

  const screen = chooseScreen({
    loading,
    hasSession,
    hasIdentity: !!identity,
    locked,
    needsPinSetup,
    pinStatusKnown,
  });

  // A performance mark each time another screen is up, for the start-up benchmark.
  const shown = screen === 'lock' ? (needsPinSetup ? 'pin-setup' : locked ? 'unlock' : 'pin-status') : screen;
  useEffect(() => {
    globalThis.performance?.mark?.(`velmora-screen:${shown}`);
  }, [shown]);

  if (screen === 'loading') return <FullScreenSpinner />;
  if (screen === 'signin' || !session) {
    return <SignInScreen texts={texts} language={language} onLanguage={setLanguage} onLogin={login} />;
  }
  if (screen === 'enrol' || !identity) {
    return <EnrollScreen texts={texts} user={session.user} notice={notice} onEnrolled={enrolled} onLogout={logout} />;
  }
  if (screen === 'lock') {
    return (
      <LockScreen
        texts={texts}
        userEmail={session.user.email}
        nodeName={identity.name}
        isLocked={locked}
        needsPinSetup={needsPinSetup}
        idleMinutes={idleMinutes}
        onChangeIdleMinutes={changeIdleMinutes}
        onUnlocked={() => void chat.conversation.passBeforeUnlock().finally(() => setLocked(false))}
        onPinConfigured={() => {
          setNeedsPinSetup(false);
          setLocked(false);
        }}
        onForceLogout={logout}
        statusGate={pinGate}
        statusError={pinCheck?.error}
        onRetryStatus={retryPinStatus}
      />
    );
  }

  return (
    <div className="flex h-screen w-screen overflow-hidden bg-[#020817] text-slate-200" data-testid="app-shell">
      <Sidebar
        texts={texts}
        section={section}
        onSection={setSection}
        nodeName={identity.name}
        email={session.user.email}
        nickname={session.user.nickname}
        pendingQuorum={quorum.pendingQuorumRequests.length}
        onOpenQuorum={() => quorum.setQuorumModalOpen(true)}
        meshBadge={chat.unreadTotal + chat.lists.incomingRequests}
        language={language}
        onLanguage={setLanguage}
        onLock={lockVault}
        onLogout={logout}
      />
      <main className="flex-1 overflow-y-auto">
        {section === 'home' && (
          <HomeScreen
            texts={texts}
            nodeId={identity.id}
            nodeName={identity.name}
            nickname={session.user.nickname}
            onSection={setSection}
            chat={chat.homeFigures}
            onOpenFriends={() => contacts.openFriendsDialog()}
            documents={vault.documents}
            userEmail={session.user.email}
            onOpenDocument={vault.openDocumentPreview}
            onDeleteDocument={vault.askDeleteDocument}
          />
        )}
        {section === 'documents' && <VaultScreen vault={vault} texts={texts} />}
        {section === 'mesh' && (
          <ChatScreen
            chat={chat}
            call={{ onStartCall: calls.startCall, callDisabled: calls.callBusy, starting: calls.callStarting }}
            recorder={<ChatVoiceRecorder chat={chat} transcriptionScope={app.scopes.now('transcription')} />}
            voiceBubble={voiceBubble}
          />
        )}
        {section === 'node' && <NodePage texts={texts} user={session.user} identity={identity} onUnlink={unlink} onDeleteAccount={askDeleteAccount} />}
      </main>
      <FriendsDialog contacts={contacts} texts={texts} nickname={session.user.nickname} />
      <VaultDialogs vault={vault} texts={texts} />
      <NewGroupDialog chat={chat} />
      {/* Overlays, bottom to top: call overlay, confirmation, preview, export notice, quorum. */}
      {currentCall && currentCall.status !== 'ended' && identity.id && !locked && (
        <VoiceCallOverlay call={currentCall} myNodeId={identity.id} texts={texts} onCallUpdated={calls.onCallUpdated} onCallEnded={calls.onCallEnded} scope={app.scopes.now('call')} />
      )}
      <ConfirmDialog request={confirmRequest} texts={texts} onClose={() => setConfirmRequest(null)} scope={app.scopes.now('confirmation')} />
      <DocumentPreviewModal texts={texts} preview={preview} onClose={closePreview} />
      <ExportNotice texts={texts} />
      <QuorumApprovalModal
        visible={quorum.quorumModalOpen && !locked && quorum.pendingQuorumRequests.length > 0}
        requests={quorum.pendingQuorumRequests}
        texts={texts}
        onClose={() => quorum.setQuorumModalOpen(false)}
        onVoted={quorum.quorumVoted}
        scope={app.scopes.now('quorumModal')}
      />
    </div>
  );
}
