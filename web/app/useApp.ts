// The page's state as the App wires it: the session, the node identity and the vault lock (each a
// hook of its own), the features, and the one wipe that the lock, logout, a lost session and a
// forgotten node run.

import { useCallback, useEffect, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { hangupCall } from '../api/calls';
import type { MeshPeer } from '../api/mesh';
import { invokeNative } from '../bridge/nativeBridge';
import { loadLocalSettings, writeSetting } from '../bridge/settings';
import { useActiveCallSync, useCalls } from '../calls/useCalls';
import { useChat } from '../chat/useChat';
import { useContacts } from '../contacts/useContacts';
import { pqcCrypto, type DecryptedFile } from '../crypto/pqcCrypto';
import { detectLanguage, LANGUAGE_STORAGE_KEY, uiTexts, type LanguageCode } from '../i18n';
import { useQuorum } from '../quorum/useQuorum';
import { fireAndForget } from '../ui/bestEffort';
import type { ConfirmRequest } from '../ui/ConfirmDialog';
import { announceSaved, useDownloadWatch } from '../vault/downloads';
import { useVault } from '../vault/useVault';
import { useGiveBackAfterDrop } from './freedMemory';
import type { Section } from './Sidebar';
import { useIdentityChanges, useNodeIdentity } from './useNodeIdentity';
import { useSession, useSessionControl } from './useSession';
import { useLockVault, useVaultLock } from './useVaultLock';
import { hangUpHeldCall, useWipe, useWorkScopes } from './wipe';

export function useApp() {
  const [settings] = useState(loadLocalSettings);
  const [language, setLanguageState] = useState<LanguageCode>(detectLanguage);
  const texts = uiTexts[language] ?? uiTexts.it;
  const queryClient = useQueryClient();
  // The scope of each kind of work, which the wipe ends (see wipe.ts).
  const scopes = useWorkScopes();

  const sessionState = useSession();
  const { session, setNotice } = sessionState;
  const node = useNodeIdentity();
  const { identity } = node;
  const [section, setSection] = useState<Section>('home');
  // The open in-memory preview of a document or a chat attachment.
  const [preview, setPreview] = useState<DecryptedFile | null>(null);
  const hasSession = session !== null;
  const token = session?.accessToken ?? '';
  const lock = useVaultLock({ hasSession, token, initialIdleMinutes: settings.idleMinutes });
  const { locked, needsPinSetup } = lock;
  const nodeId = identity?.id ?? '';
  const calls = useCalls({ nodeId, texts, scope: scopes.now('call') });
  const { clearCall, heldCall } = calls;
  const [confirmRequest, setConfirmRequest] = useState<ConfirmRequest | null>(null);

  const vault = useVault({
    texts,
    userEmail: session?.user?.email ?? '',
    identity,
    active: !!session && !!identity && !locked && !needsPinSetup,
    setPreview,
    setConfirmRequest,
    initialFavourites: settings.favouriteDocs,
    scopes: { work: scopes.now('vaultWork'), uploads: scopes.now('uploads'), dialogs: scopes.now('vaultDialogs') },
  });

  // Exports written by the shell are announced; failed ones are shown like any failed action.
  useDownloadWatch({ saved: (name, folder) => announceSaved(texts, name, folder), failed: (text) => window.alert(text) });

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

  const chat = useChat({
    signedIn: hasSession,
    nodeId,
    locked,
    needsPinSetup,
    texts,
    onPreview: setPreview,
    askConfirm: setConfirmRequest,
    scopes: { texts: scopes.now('decryptedTexts'), edits: scopes.now('composerDecrypted'), sends: scopes.now('sends'), groups: scopes.now('groupDialog') },
  });
  const { previewClosed } = chat;
  useActiveCallSync(calls, nodeId);

  // Closing a preview wipes decrypted files only; a live call key stays until its call ends. The
  // text shown goes from the web view's memory once the page has drawn without it.
  const giveBackAfterDrop = useGiveBackAfterDrop();
  const closePreview = useCallback(() => {
    setPreview(null);
    pqcCrypto.clearDecryptedFiles();
    previewClosed();
    giveBackAfterDrop();
  }, [previewClosed, giveBackAfterDrop]);
  const quorum = useQuorum({ token, nodeId, locked, scope: scopes.now('quorumModal') });
  // Opening a contact's chat: the chat section with that node selected.
  const { selectPeer } = chat.lists;
  const openChatWithNode = useCallback(
    (node: MeshPeer) => {
      selectPeer(node);
      setSection('mesh');
    },
    [selectPeer],
  );
  const contacts = useContacts({
    texts,
    hasSession,
    nodeId,
    peers: chat.lists.peerList,
    callBusy: calls.callBusy,
    onOpenChat: openChatWithNode,
    onCall: calls.callNode,
    resultScope: scopes.now('contactsResult'),
  });

  // How each kind of the wipe table is dropped, once its scope has ended: each feature's own reset.
  const wipe = useWipe(
    {
      recording: () => {
        fireAndForget(() => invokeNative('voice_record_cancel'));
        chat.composer.setRecordingVoice(false);
      },
      // A lost session has no token left to hang up with: the core ends the call once its requests stop.
      call: (road) =>
        road === 'lostSession'
          ? clearCall()
          : hangUpHeldCall({ heldCall, nodeId: () => node.identityRef.current?.id ?? '', hangup: hangupCall, clearCall }),
      preview: () => setPreview(null),
      vaultDialogs: vault.closeDialogs,
      groupDialog: chat.groups.closeNewGroup,
      contactsDialog: contacts.emptyDialog,
      contactsResult: contacts.emptyResultLine,
      confirmation: () => setConfirmRequest(null),
      vaultWork: vault.dropWork,
      uploads: vault.dropUploads,
      quorumModal: () => quorum.setQuorumModalOpen(false),
      // The recorder bar is gone with the shell; a transcription's scope is all there is to end.
      transcription: () => undefined,
      sends: chat.composer.dropSends,
      decryptedTexts: chat.conversation.clearDecryptedTexts,
      composerDecrypted: chat.composer.dropDecrypted,
      draft: chat.composer.clearDraft,
      chatSelection: chat.dropSelection,
      cryptoBuffers: () => pqcCrypto.clearMemoryCache(),
      queryCache: () => queryClient.clear(),
      webMemory: giveBackAfterDrop,
    },
    scopes,
  );

  const identityChanges = useIdentityChanges({ node, texts, hasSession, token, nodeId, setNotice, wipe });
  const lockVault = useLockVault({ lock, hasSession, token, nodeId, currentCall: calls.currentCall, wipe });
  const sessionControl = useSessionControl({ state: sessionState, node, texts, reconcileNodeOwner: identityChanges.reconcileNodeOwner, setConfirmRequest, wipe });

  return {
    language,
    setLanguage,
    texts,
    sessionState,
    identity,
    section,
    setSection,
    preview,
    setPreview,
    closePreview,
    lock,
    scopes,
    calls,
    confirmRequest,
    setConfirmRequest,
    vault,
    chat,
    quorum,
    contacts,
    wipe,
    identityChanges,
    lockVault,
    sessionControl,
  };
}

export type AppState = ReturnType<typeof useApp>;
