// The signed-in session: start-up from the stored session, sign-in, logout (and the 401 that no
// re-login cured), deleting the account, and the wipe of everything decrypted when a session ends.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { deleteAccount, fetchCurrentUser, loginWithPassword } from '../api/auth';
import { hangupCall, type CallRecord } from '../api/calls';
import { setAuthToken, setUnauthorizedHandler, silentRelogin } from '../api/client';
import {
  clearCredentials,
  clearNodeIdentity,
  clearSession,
  clearSetAsidePqcKeys,
  clearVaultPin,
  loadNodeIdentity,
  loadSession,
  saveSession,
  type NodeIdentity,
  type Session,
} from '../bridge/nativeBridge';
import { pqcCrypto } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import type { ConfirmRequest } from '../ui/ConfirmDialog';
import { DETAIL_ONLY, errorText } from '../ui/errorText';
import { awaitIgnoringFailure } from '../ui/bestEffort';
import type { NodeIdentityState } from './useNodeIdentity';
import { hangUpHeldCall } from './vaultLock';

export function useSession() {
  const [loading, setLoading] = useState(true);
  const [session, setSession] = useState<Session | null>(null);
  const [notice, setNotice] = useState('');
  return { loading, setLoading, session, setSession, notice, setNotice };
}

export type SessionState = ReturnType<typeof useSession>;

export interface SessionWiring {
  state: SessionState;
  node: NodeIdentityState;
  texts: UiTexts;
  reconcileNodeOwner: (held: NodeIdentity, email: string, userId: string) => Promise<NodeIdentity | null>;
  dropVaultWork: () => void;
  setPreview: (file: null) => void;
  clearCall: () => void;
  /** The call the App holds (ringing or active), if any. */
  heldCall: () => CallRecord | null;
  setConfirmRequest: (request: ConfirmRequest | null) => void;
  /** The chat's wipe of its decrypted texts. */
  clearDecryptedTexts: () => void;
}

/** Start-up, sign-in, logout and account deletion, and the wipe when a session ends. */
export function useSessionControl({
  state,
  node,
  texts,
  reconcileNodeOwner,
  dropVaultWork,
  setPreview,
  clearCall,
  heldCall,
  setConfirmRequest,
  clearDecryptedTexts,
}: SessionWiring) {
  const queryClient = useQueryClient();
  const { setLoading, setSession, setNotice } = state;
  const { setIdentity, identityRef, identityEpoch } = node;

  /** Drops every decrypted thing the page holds: previews, message texts, the crypto buffers. */
  const wipeDecrypted = useCallback(() => {
    dropVaultWork();
    setPreview(null);
    clearDecryptedTexts();
    // The session is over: its call is not held into the next one (its key goes with the wipe).
    clearCall();
    pqcCrypto.clearMemoryCache();
  }, [dropVaultWork, clearCall]);

  const logout = useCallback(async () => {
    // A held call is hung up first, as the lock does: the peer would otherwise stay in it.
    hangUpHeldCall({ heldCall, nodeId: () => identityRef.current?.id ?? '', hangup: hangupCall, clearCall });
    await awaitIgnoringFailure(clearSession);
    await awaitIgnoringFailure(clearCredentials);
    setAuthToken(null);
    wipeDecrypted();
    // The lists of this account must not show, even briefly, to the next one.
    queryClient.clear();
    setSession(null);
  }, [wipeDecrypted, queryClient, heldCall, clearCall, identityRef]);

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
            await awaitIgnoringFailure(() => saveSession(merged));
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
      await awaitIgnoringFailure(clearSession);
      setAuthToken(null);
      setSession(null);
    });
    return () => setUnauthorizedHandler(null);
  }, [wipeDecrypted]);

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
        await awaitIgnoringFailure(clearNodeIdentity);
        await awaitIgnoringFailure(clearSetAsidePqcKeys);
        // The account's PIN must not lock out whoever enrols this computer next.
        await awaitIgnoringFailure(clearVaultPin);
        await logout();
      },
    });
  }, [logout, texts.confirmDeleteAccount, texts.coreUnreachable, texts.deleteAccountBtn, texts.deleteAccountTitle]);

  return { logout, login, askDeleteAccount };
}
