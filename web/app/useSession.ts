// The signed-in session: start-up from the stored session, sign-in, logout (and the 401 that no
// re-login cured), deleting the account; a session that ends runs the page's wipe.

import { useCallback, useEffect, useRef, useState } from 'react';
import { deleteAccount, fetchCurrentUser, loginWithPassword } from '../api/auth';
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
import type { WipeRoad } from './wipe';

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
  setConfirmRequest: (request: ConfirmRequest | null) => void;
  /** The page's wipe. */
  wipe: (road: WipeRoad) => void;
}

/** Start-up, sign-in, logout and account deletion, and the wipe when a session ends. */
export function useSessionControl({ state, node, texts, reconcileNodeOwner, setConfirmRequest, wipe }: SessionWiring) {
  const { setLoading, setSession, setNotice } = state;
  const { setIdentity, identityRef, identityEpoch } = node;

  /**
   * The session ends: the wipe, the Bearer header and the session go in one step, so no render
   * between them can fetch this account's lists again into the emptied cache. The wipe comes
   * first: a held call's hang-up still goes out with the token.
   */
  const endSession = useCallback(
    (road: 'logout' | 'lostSession') => {
      wipe(road);
      setAuthToken(null);
      setSession(null);
    },
    [wipe],
  );

  const logout = useCallback(async () => {
    await awaitIgnoringFailure(clearSession);
    await awaitIgnoringFailure(clearCredentials);
    endSession('logout');
  }, [endSession]);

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
      endSession('lostSession');
      await awaitIgnoringFailure(clearSession);
    });
    return () => setUnauthorizedHandler(null);
  }, [endSession]);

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
      // Not in the confirmation's scope: once the core has deleted the account, this session
      // ends whatever road was taken meanwhile.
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
