// The page's root: wires the session, the node identity and the vault lock (each a hook of its
// own) to the features, and draws the shell with its sidebar and sections.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useActiveCallSync, useCalls } from '../calls/useCalls';
import { VoiceCallOverlay } from '../calls/VoiceCallOverlay';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
import { ChatScreen } from '../chat/ChatScreen';
import { NewGroupDialog } from '../chat/NewGroupDialog';
import { useChat } from '../chat/useChat';
import { ChatVoiceRecorder, voiceBubble } from './ChatVoice';
import { DocumentPreviewModal } from '../vault/DocumentPreviewModal';
import { detectLanguage, LANGUAGE_STORAGE_KEY, uiTexts, type LanguageCode } from '../i18n';
import { appTextsFor } from './appTexts';
import { ConfirmDialog, type ConfirmRequest } from '../ui/ConfirmDialog';
import { EnrollScreen } from './EnrollScreen';
import { HomeScreen } from './HomeScreen';
import { LockScreen } from './LockScreen';
import { NodePage } from './NodePage';
import { chooseScreen } from './screen';
import { loadLocalSettings, writeSetting } from '../bridge/settings';
import { Sidebar, type Section } from './Sidebar';
import { SignInScreen } from './SignInScreen';
import { FullScreenSpinner } from '../ui/ui';
import { FriendsDialog } from '../contacts/FriendsDialog';
import { useContacts } from '../contacts/useContacts';
import type { MeshPeer } from '../api/mesh';
import { QuorumApprovalModal } from '../quorum/QuorumApprovalModal';
import { useQuorum } from '../quorum/useQuorum';
import { useVault } from '../vault/useVault';
import { VaultScreen } from '../vault/VaultScreen';
import { VaultDialogs } from '../vault/VaultDialogs';
import { announceSaved, watchDownloads } from '../vault/downloads';
import { useSession, useSessionControl } from './useSession';
import { useIdentityChanges, useNodeIdentity } from './useNodeIdentity';
import { useLockVault, useVaultLock } from './useVaultLock';

export default function App() {
  const [settings] = useState(loadLocalSettings);
  const [language, setLanguageState] = useState<LanguageCode>(detectLanguage);
  const texts = uiTexts[language] ?? uiTexts.it;
  const extra = appTextsFor(language);

  const sessionState = useSession();
  const { loading, session, notice, setNotice } = sessionState;
  const node = useNodeIdentity();
  const { identity } = node;
  const [section, setSection] = useState<Section>('home');
  // The open in-memory preview of a document or a chat attachment.
  const [preview, setPreview] = useState<DecryptedFile | null>(null);
  const hasSession = session !== null;
  const token = session?.accessToken ?? '';
  const lock = useVaultLock({ hasSession, token, initialIdleMinutes: settings.idleMinutes });
  const { locked, setLocked, needsPinSetup, setNeedsPinSetup, pinCheck, pinStatusKnown, pinGate, retryPinStatus, idleMinutes, changeIdleMinutes } = lock;
  const calls = useCalls({ nodeId: identity?.id ?? '' });
  const { currentCall, clearCall, heldCall } = calls;
  const [confirmRequest, setConfirmRequest] = useState<ConfirmRequest | null>(null);

  const vault = useVault({
    texts,
    userEmail: session?.user?.email ?? '',
    identity,
    active: !!session && !!identity && !locked && !needsPinSetup,
    setPreview,
    setConfirmRequest,
    initialFavourites: settings.favouriteDocs,
  });
  const { onLock: closeVaultDialogs, onLogout: dropVaultWork } = vault;

  // Exports written by the shell are announced; failed ones are shown like any failed action.
  const textsNow = useRef(texts);
  textsNow.current = texts;
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    watchDownloads({
      saved: (name, folder) => announceSaved(textsNow.current, name, folder),
      failed: (text) => window.alert(text),
    }).then(
      (unsubscribe) => {
        if (live) stop = unsubscribe;
        else void unsubscribe?.();
      },
      () => undefined,
    );
    return () => {
      live = false;
      void stop?.();
    };
  }, []);

  // The crypto workers start with a signed-in session, well ahead of the chat's first pass.
  useEffect(() => {
    if (hasSession) pqcCrypto.startWorkers();
  }, [hasSession]);

  // The document says which language it shows (the shell's own dialogs follow it).
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const setLanguage = useCallback((code: LanguageCode) => {
    setLanguageState(code);
    writeSetting(LANGUAGE_STORAGE_KEY, code);
  }, []);

  const nodeId = identity?.id ?? '';
  const chat = useChat({ signedIn: hasSession, nodeId, locked, needsPinSetup, texts, onPreview: setPreview, askConfirm: setConfirmRequest });
  const { clearDecryptedTexts, forgetNode, previewClosed } = chat;
  useActiveCallSync(calls, nodeId);

  const { reconcileNodeOwner, enrolled, unlink } = useIdentityChanges({ node, texts, hasSession, token, nodeId, setNotice, forgetNode });
  const lockVault = useLockVault({ lock, hasSession, token, nodeId, identityRef: node.identityRef, currentCall, heldCall, clearCall, setPreview, closeVaultDialogs, clearDecryptedTexts });
  const { logout, login, askDeleteAccount } = useSessionControl({ state: sessionState, node, texts, reconcileNodeOwner, dropVaultWork, setPreview, clearCall, heldCall, setConfirmRequest, clearDecryptedTexts });

  // Closing a preview wipes decrypted files only; a live call key stays until its call ends.
  const closePreview = useCallback(() => {
    setPreview(null);
    pqcCrypto.clearDecryptedFiles();
    previewClosed();
  }, [previewClosed]);
  const quorum = useQuorum({ token, nodeId, locked });
  // Opening a contact's chat: the chat section with that node selected.
  const { selectPeer } = chat.lists;
  const openChatWithNode = useCallback(
    (node: MeshPeer) => {
      selectPeer(node);
      setSection('mesh');
    },
    [selectPeer],
  );
  const contacts = useContacts({ texts, hasSession, nodeId, peers: chat.lists.peerList, callBusy: calls.callBusy, onOpenChat: openChatWithNode, onCall: calls.callNode });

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
        retryLabel={extra.retry}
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
            recorder={<ChatVoiceRecorder chat={chat} />}
            voiceBubble={voiceBubble}
          />
        )}
        {section === 'node' && <NodePage texts={texts} user={session.user} identity={identity} onUnlink={unlink} onDeleteAccount={askDeleteAccount} />}
      </main>
      <FriendsDialog c={contacts} t={texts} nickname={session.user.nickname} />
      <VaultDialogs vault={vault} texts={texts} />
      <NewGroupDialog chat={chat} />
      {/* Overlays, bottom to top: call overlay, confirmation, preview, quorum. */}
      {currentCall && currentCall.status !== 'ended' && identity.id && !locked && (
        <VoiceCallOverlay call={currentCall} myNodeId={identity.id} texts={texts} onCallUpdated={calls.onCallUpdated} onCallEnded={calls.onCallEnded} />
      )}
      <ConfirmDialog request={confirmRequest} texts={texts} onClose={() => setConfirmRequest(null)} />
      <DocumentPreviewModal preview={preview} onClose={closePreview} />
      <QuorumApprovalModal
        visible={quorum.quorumModalOpen && !locked && quorum.pendingQuorumRequests.length > 0}
        requests={quorum.pendingQuorumRequests}
        t={texts}
        onClose={() => quorum.setQuorumModalOpen(false)}
        onVoted={quorum.quorumVoted}
      />
    </div>
  );
}
