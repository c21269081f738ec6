// The page's root: holds what decides the window's screen, runs start-up, sign-in, the node's
// heartbeat and the vault lock, and draws the shell with its sidebar and sections.

import { useCallback, useEffect, useRef, useState } from 'react';
import { deleteAccount, fetchCurrentUser, loginWithPassword } from '../api/auth';
import { setAuthToken, setUnauthorizedHandler, silentRelogin } from '../api/client';
import { listShareTargets } from '../api/documents';
import { hangupCall } from '../api/calls';
import { useActiveCallSync, useCalls } from '../calls/useCalls';
import { VoiceCallOverlay } from '../calls/VoiceCallOverlay';
import { sendHeartbeatWithTrust } from '../api/enrollment';
import {
  clearCredentials,
  clearNodeIdentity,
  clearPqcKeys,
  clearSession,
  clearSetAsidePqcKeys,
  clearVaultPin,
  getVaultPinStatus,
  invokeNative,
  isNativeShell,
  listenNativeEvent,
  loadNodeIdentity,
  loadSession,
  saveNodeIdentity,
  saveSession,
  type NodeIdentity,
  type Session,
} from '../bridge/nativeBridge';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
import { ChatScreen } from '../chat/ChatScreen';
import { NewGroupDialog } from '../chat/NewGroupDialog';
import { useChat, type Chat } from '../chat/useChat';
import { ChatVoiceRecorder, voiceBubble } from '../voice/ChatVoice';
import { DocumentPreviewModal } from '../vault/DocumentPreviewModal';
import { detectLanguage, LANGUAGE_STORAGE_KEY, uiTexts, type LanguageCode } from '../i18n';
import { appTextsFor } from './appTexts';
import { ConfirmDialog, type ConfirmRequest } from './ConfirmDialog';
import { EnrollScreen } from './EnrollScreen';
import { DETAIL_ONLY, errorText, OWN_ONLY } from './errorText';
import { identityAfterBeat, startHeartbeatLoop } from './heartbeat';
import { HomeScreen } from './HomeScreen';
import { LockScreen, type PinStatusGate } from './LockScreen';
import { armLockTriggers, LOCK_EVENT } from './lockTriggers';
import { NodePage } from './NodePage';
import { ownerDecision, ownerPrecheck } from './ownerCheck';
import { chooseScreen } from './screen';
import { IDLE_MINUTES_KEY, loadLocalSettings, parseIdleMinutes, writeSetting, type IdleMinutes } from './settings';
import { Sidebar, type Section } from './Sidebar';
import { SignInScreen } from './SignInScreen';
import { FullScreenSpinner } from './ui';
import { FriendsDialog } from '../contacts/FriendsDialog';
import { useContacts } from '../contacts/useContacts';
import type { MeshPeer } from '../api/mesh';
import { QuorumApprovalModal } from '../quorum/QuorumApprovalModal';
import { useQuorum } from '../quorum/useQuorum';
import { runVaultLock } from './vaultLock';
import { useVault } from '../vault/useVault';
import { VaultScreen } from '../vault/VaultScreen';
import { VaultDialogs } from '../vault/VaultDialogs';
import { watchDownloads } from '../vault/downloads';

/** The outcome of the PIN status check for one access token. */
interface PinCheck {
  token: string;
  ok: boolean;
  error: string;
}


/** Runs a store step whose failure must not stop what follows. */
async function quietly(step: () => Promise<unknown>): Promise<void> {
  try {
    await step();
  } catch {
    // Store failures are not shown; the next read finds whatever is left.
  }
}

export default function App() {
  const [settings] = useState(loadLocalSettings);
  const [language, setLanguageState] = useState<LanguageCode>(detectLanguage);
  const texts = uiTexts[language] ?? uiTexts.it;
  const extra = appTextsFor(language);

  const [loading, setLoading] = useState(true);
  const [session, setSession] = useState<Session | null>(null);
  const [identity, setIdentityState] = useState<NodeIdentity | null>(null);
  const [section, setSection] = useState<Section>('home');
  // The open in-memory preview of a document or a chat attachment.
  const [preview, setPreview] = useState<DecryptedFile | null>(null);
  const [locked, setLocked] = useState(false);
  const [needsPinSetup, setNeedsPinSetup] = useState(false);
  const [pinCheck, setPinCheck] = useState<PinCheck | null>(null);
  const [pinCheckRound, setPinCheckRound] = useState(0);
  const calls = useCalls({ nodeId: identity?.id ?? '' });
  const { currentCall, clearCall, heldCall } = calls;
  const [idleMinutes, setIdleMinutesState] = useState<IdleMinutes>(settings.idleMinutes);
  const [confirmRequest, setConfirmRequest] = useState<ConfirmRequest | null>(null);
  const [notice, setNotice] = useState('');
  // The chat, wired below once the node's id is known; the callbacks above it reach it here.
  const chatRef = useRef<Chat | null>(null);

  // The identity as of now, and a mark that changes whenever it is forgotten: replies of
  // requests started for an earlier identity must not write it back.
  const identityRef = useRef<NodeIdentity | null>(null);
  const identityEpoch = useRef(0);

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

  // Failed exports of the shell's download handling are shown like any failed action.
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    watchDownloads((text) => window.alert(text)).then(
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

  const setIdentity = useCallback((next: NodeIdentity | null) => {
    identityRef.current = next;
    setIdentityState(next);
  }, []);

  // The document says which language it shows (the shell's own dialogs follow it).
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const setLanguage = useCallback((code: LanguageCode) => {
    setLanguageState(code);
    writeSetting(LANGUAGE_STORAGE_KEY, code);
  }, []);

  const changeIdleMinutes = useCallback((minutes: number) => {
    const value = parseIdleMinutes(String(minutes));
    setIdleMinutesState(value);
    writeSetting(IDLE_MINUTES_KEY, String(value));
  }, []);

  /** Drops every decrypted thing the page holds: previews, message texts, the crypto buffers. */
  const wipeDecrypted = useCallback(() => {
    dropVaultWork();
    setPreview(null);
    chatRef.current?.clearDecryptedTexts();
    // The session is over: its call is not held into the next one (its key goes with the wipe).
    clearCall();
    pqcCrypto.clearMemoryCache();
  }, [dropVaultWork, clearCall]);

  const lockVault = useCallback(() => {
    runVaultLock({
      cancelRecording: () => invokeNative('voice_record_cancel'),
      heldCall,
      nodeId: () => identityRef.current?.id ?? '',
      hangup: hangupCall,
      clearCall,
      closePreview: () => setPreview(null),
      closeDialogs: closeVaultDialogs,
      clearDecryptedTexts: () => chatRef.current?.clearDecryptedTexts(),
      clearMemory: () => pqcCrypto.clearMemoryCache(),
      setLocked: () => setLocked(true),
    });
  }, [closeVaultDialogs, heldCall, clearCall]);

  const dropIdentity = useCallback(() => {
    identityEpoch.current += 1;
    setIdentity(null);
    chatRef.current?.forgetNode(false);
  }, [setIdentity]);

  /** Forgets this computer's node; when another account took it over, its owner's PIN goes too. */
  const forgetNodeIdentity = useCallback(async (ownerChanged: boolean) => {
    dropIdentity();
    await quietly(clearNodeIdentity);
    await quietly(clearPqcKeys);
    if (ownerChanged) await quietly(clearVaultPin);
    pqcCrypto.clearMemoryCache();
    chatRef.current?.forgetNode(true);
    setNotice(texts.deviceSwitchedNotice);
  }, [dropIdentity, texts.deviceSwitchedNotice]);

  const reconcileNodeOwner = useCallback(
    async (held: NodeIdentity, email: string, userId: string): Promise<NodeIdentity | null> => {
      let decision = ownerPrecheck(held, email);
      if (decision.kind === 'needTargets') {
        let targets: Awaited<ReturnType<typeof listShareTargets>> | null = null;
        try {
          targets = await listShareTargets();
        } catch {
          targets = null;
        }
        decision = ownerDecision(held, email, userId, targets);
      }
      switch (decision.kind) {
        case 'forget':
          await forgetNodeIdentity(decision.ownerChanged);
          return null;
        case 'update':
          await quietly(() => saveNodeIdentity(decision.identity));
          setIdentity(decision.identity);
          return decision.identity;
        default:
          setIdentity(held);
          return held;
      }
    },
    [forgetNodeIdentity, setIdentity],
  );

  const logout = useCallback(async () => {
    await quietly(clearSession);
    await quietly(clearCredentials);
    setAuthToken(null);
    wipeDecrypted();
    setSession(null);
  }, [wipeDecrypted]);

  // Start-up, once.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    (async () => {
      try {
        await pqcCrypto.generateDeviceIdentity();
        const [stored, storedIdentity] = await Promise.all([loadSession(), loadNodeIdentity()]);
        let email = stored?.user?.email ?? '';
        let userId = stored?.user?.id ?? '';
        if (stored?.accessToken) {
          setAuthToken(stored.accessToken);
          setSession(stored);
          void silentRelogin();
          try {
            const me = await fetchCurrentUser();
            email = me?.email || email;
            userId = me?.id || userId;
            const merged: Session = {
              accessToken: stored.accessToken,
              user: {
                ...stored.user,
                id: me?.id || stored.user.id,
                email: me?.email || stored.user.email,
                firstName: me?.first_name,
                lastName: me?.last_name,
                fullName: me?.full_name || stored.user.fullName,
                nickname: me?.nickname,
                role: me?.role || stored.user.role,
              },
            };
            // A 401 that no re-login cured has already signed out: do not bring the session back.
            setSession((now) => (now ? merged : now));
            await quietly(() => saveSession(merged));
          } catch {
            // The stored session stays in use.
          }
        }
        if (storedIdentity) {
          if (email) await reconcileNodeOwner(storedIdentity, email, userId);
          else setIdentity(storedIdentity);
        }
      } catch {
        // Whatever failed, the screens follow from what is known now.
      } finally {
        setLoading(false);
      }
    })();
  }, [reconcileNodeOwner, setIdentity]);

  // A 401 that the silent re-login could not cure ends the session.
  useEffect(() => {
    setUnauthorizedHandler(async () => {
      wipeDecrypted();
      await quietly(clearSession);
      setAuthToken(null);
      setSession(null);
    });
    return () => setUnauthorizedHandler(null);
  }, [wipeDecrypted]);

  // The vault PIN status, asked whenever the access token changes.
  const hasSession = session !== null;
  const token = session?.accessToken ?? '';
  useEffect(() => {
    if (!hasSession) {
      setLocked(false);
      setNeedsPinSetup(false);
      setPinCheck(null);
      return;
    }
    let cancelled = false;
    getVaultPinStatus().then(
      (status) => {
        if (cancelled) return;
        if (status.has_pin) setLocked(true);
        else setNeedsPinSetup(true);
        setPinCheck({ token, ok: true, error: '' });
      },
      (err) => {
        if (cancelled) return;
        setPinCheck({ token, ok: false, error: errorText(err, OWN_ONLY, 'Error') });
      },
    );
    return () => {
      cancelled = true;
    };
  }, [hasSession, token, pinCheckRound]);

  const pinStatusKnown = !!session && pinCheck !== null && pinCheck.token === token && pinCheck.ok;
  const pinGate: PinStatusGate = pinStatusKnown ? 'open' : pinCheck && pinCheck.token === token && !pinCheck.ok ? 'failed' : 'pending';
  const retryPinStatus = useCallback(() => {
    setPinCheck(null);
    setPinCheckRound((n) => n + 1);
  }, []);

  // The lock triggers, armed while a session exists.
  const nodeId = identity?.id ?? '';
  useEffect(() => {
    if (!hasSession) return;
    const callHeld = currentCall !== null;
    return armLockTriggers({
      win: window,
      doc: document,
      callHeld,
      idleArmed: !locked && !needsPinSetup && !callHeld,
      idleMs: idleMinutes * 60_000,
      onLock: lockVault,
      listenNative: isNativeShell() ? (handler) => listenNativeEvent(LOCK_EVENT, handler) : undefined,
    });
  }, [hasSession, token, locked, needsPinSetup, idleMinutes, currentCall, nodeId, lockVault]);

  const chat = useChat({ signedIn: hasSession, nodeId, locked, needsPinSetup, texts, onPreview: setPreview, askConfirm: setConfirmRequest });
  chatRef.current = chat;
  useActiveCallSync(calls, nodeId);
  // Closing a preview wipes decrypted files only; a live call key stays until its call ends.
  const closePreview = useCallback(() => {
    setPreview(null);
    pqcCrypto.clearDecryptedFiles();
  }, []);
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

  // The heartbeat, while a session and an enrolled node exist (also while locked).
  useEffect(() => {
    if (!hasSession || !nodeId) return;
    const epoch = identityEpoch.current;
    return startHeartbeatLoop({
      nodeId,
      beat: sendHeartbeatWithTrust,
      isCurrent: () => identityEpoch.current === epoch && identityRef.current?.id === nodeId,
      onAlive: (reply) => {
        const held = identityRef.current;
        if (!held) return;
        const next = identityAfterBeat(held, reply) as NodeIdentity;
        setIdentity(next);
        void quietly(() => saveNodeIdentity(next));
      },
      onRefused: () => {
        dropIdentity();
        void quietly(clearNodeIdentity).then(() => quietly(clearPqcKeys));
      },
    });
  }, [hasSession, token, nodeId, setIdentity, dropIdentity]);

  const login = useCallback(
    async (identifier: string, password: string) => {
      setNotice('');
      const next = await loginWithPassword(identifier, password);
      const held = identityRef.current ?? (await loadNodeIdentity());
      if (held) await reconcileNodeOwner(held, next.user.email, next.user.id);
      await saveSession(next);
      setSession(next);
    },
    [reconcileNodeOwner],
  );

  const enrolled = useCallback(
    async (fresh: NodeIdentity) => {
      await saveNodeIdentity(fresh);
      setNotice('');
      setIdentity(fresh);
    },
    [setIdentity],
  );

  const unlink = useCallback(() => {
    if (!window.confirm(texts.confirmUnlinkNode)) return;
    dropIdentity();
    void quietly(clearNodeIdentity).then(() => quietly(clearPqcKeys));
  }, [dropIdentity, texts.confirmUnlinkNode]);

  const askDeleteAccount = useCallback(() => {
    setConfirmRequest({
      title: texts.deleteAccountTitle,
      message: texts.confirmDeleteAccount,
      confirmLabel: texts.deleteAccountBtn,
      onConfirm: async () => {
        try {
          await deleteAccount();
        } catch (err) {
          window.alert(errorText(err, DETAIL_ONLY, 'Error', texts.coreUnreachable));
          return;
        }
        // The identity stays in memory for the owner check of the next login, but no late
        // heartbeat reply may store it again.
        identityEpoch.current += 1;
        await quietly(clearNodeIdentity);
        await quietly(clearSetAsidePqcKeys);
        // The account's PIN must not lock out whoever enrols this computer next.
        await quietly(clearVaultPin);
        await logout();
      },
    });
  }, [logout, texts.confirmDeleteAccount, texts.coreUnreachable, texts.deleteAccountBtn, texts.deleteAccountTitle]);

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
        onVoted={() => void quorum.pollQuorumRequests()}
      />
    </div>
  );
}
