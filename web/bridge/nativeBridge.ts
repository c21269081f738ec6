// The page's only road to the native shell: command calls, the lock event, the secure store with
// its local-storage copy, the vault PIN, the consent prompt and external links.
// Outside the shell (a plain browser, the development server) every wrapper works on the web
// view's local storage alone.

import { bytesToBase64 } from '../bytes/base64';

/** The object the desktop shell injects into the page before any script runs. */
export interface VelmoraShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (message: unknown) => void): number;
  unregisterCallback(id: number): void;
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __VELMORA_SHELL__?: VelmoraShell;
  }
}

export interface SessionUser {
  id: string;
  email: string;
  firstName?: string;
  lastName?: string;
  fullName: string;
  nickname?: string;
  role: string;
}

export interface Session {
  accessToken: string;
  user: SessionUser;
}

export interface StoredCredentials {
  email: string;
  password: string;
}

export interface NodeIdentity {
  id: string;
  name: string;
  trustStatus: 'verified' | 'pending';
  enrolledAt: string;
  lastHeartbeatAt: string;
  coreUrl: string;
  ownerEmail: string;
  ownerId: string;
}

export interface PqcKeys {
  kemAlgorithm: 'ML-KEM-768';
  kemPublicKey: string;
  kemSecretKey: string;
  sigAlgorithm: 'ML-DSA-65';
  sigPublicKey: string;
  sigSecretKey: string;
  createdAt: string;
}

export interface PinStatus {
  has_pin: boolean;
  biometric_available: boolean;
  failed_attempts: number;
}

export interface VerifyResult {
  valid: boolean;
  remaining_attempts: number;
  wiped: boolean;
}

/** A delivered native event, as the shell hands it to a listener's callback. */
export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unsubscribe = () => Promise<void>;

export const STORE_KEYS = {
  session: 'session',
  credentials: 'credentials',
  nodeIdentity: 'node_identity',
  pqcKeys: 'pqc_keys',
} as const;

const LOCAL_PREFIX = 'vl_desktop_';
const FALLBACK_PIN_KEY = 'vl_desktop_fallback_pin';
// An unreadable key record is set aside under this prefix before new key pairs replace it.
export const UNREADABLE_PQC_KEYS_PREFIX = 'pqc_keys_unreadable_';
// The store cannot list its keys, so the names of the set-aside copies are kept under this key.
export const SET_ASIDE_PQC_KEYS_INDEX = 'pqc_keys_set_aside';

// Records that hold secrets never touch local storage while the shell is present.
function isSecretKey(key: string): boolean {
  return (
    key === STORE_KEYS.session ||
    key === STORE_KEYS.credentials ||
    key === STORE_KEYS.pqcKeys ||
    key.startsWith(UNREADABLE_PQC_KEYS_PREFIX)
  );
}

function shell(): VelmoraShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELMORA_SHELL__;
}

function storage(): Storage {
  return globalThis.localStorage;
}

export function isNativeShell(): boolean {
  return shell() !== undefined;
}

/**
 * After the page let go of much memory (a large file opened: what its opening needed; decrypted
 * content dropped and the page drawn without it): the web view collects what the page's scripts
 * no longer reach and gives freed memory back now, instead of holding it. Nothing answers;
 * nothing happens outside the shell.
 */
export function memoryFreed(): void {
  shell()?.invoke('memory_freed').catch(() => undefined);
}

export function invokeNative<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = shell();
  if (!native) return Promise.reject(new Error(`Native shell not available for "${cmd}"`));
  return native.invoke(cmd, args) as Promise<T>;
}

export async function listenNativeEvent<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<Unsubscribe> {
  const native = shell();
  if (!native) throw new Error(`Native shell not available for event "${event}"`);
  const callbackId = native.registerCallback((message) => handler(message as NativeEvent<T>));
  let eventId: number;
  try {
    eventId = (await native.invoke('event.listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    })) as number;
  } catch (err) {
    native.unregisterCallback(callbackId);
    throw err;
  }
  return async () => {
    native.unregisterListener(event, eventId);
    try {
      await native.invoke('event.unlisten', { event, eventId });
    } finally {
      native.unregisterCallback(callbackId);
    }
  };
}

// ---- secure store ------------------------------------------------------------------------------

export async function secureStoreSet(key: string, value: string): Promise<void> {
  const native = shell();
  if (native) {
    try {
      await native.invoke('secure_store_set', { key, value });
      return;
    } catch (err) {
      if (isSecretKey(key)) throw err;
    }
  }
  storage().setItem(LOCAL_PREFIX + key, value);
}

export async function secureStoreGet(key: string): Promise<string | null> {
  const native = shell();
  if (native) {
    try {
      const value = await native.invoke('secure_store_get', { key });
      if (typeof value === 'string') return value;
    } catch (err) {
      if (isSecretKey(key)) throw err;
    }
    if (isSecretKey(key)) return null;
  }
  return storage().getItem(LOCAL_PREFIX + key);
}

export async function secureStoreDelete(key: string): Promise<void> {
  const native = shell();
  if (native) {
    try {
      await native.invoke('secure_store_delete', { key });
    } catch {
      // The local copy below goes in every case.
    }
  }
  storage().removeItem(LOCAL_PREFIX + key);
}

// ---- stored records ----------------------------------------------------------------------------

type Loaded<T> = { readable: true; record: T | null } | { readable: false; text: string };

async function loadRecord<T>(key: string): Promise<Loaded<T>> {
  const text = await secureStoreGet(key);
  if (!text) return { readable: true, record: null };
  try {
    return { readable: true, record: JSON.parse(text) as T };
  } catch {
    return { readable: false, text };
  }
}

/** A record that does not parse reads as absent instead of failing every start-up. */
async function loadRecordOrNull<T>(key: string): Promise<T | null> {
  const loaded = await loadRecord<T>(key);
  return loaded.readable ? loaded.record : null;
}

function saveRecord(key: string, record: unknown): Promise<void> {
  return secureStoreSet(key, JSON.stringify(record));
}

export const saveSession = (session: Session) => saveRecord(STORE_KEYS.session, session);
export const loadSession = () => loadRecordOrNull<Session>(STORE_KEYS.session);
export const clearSession = () => secureStoreDelete(STORE_KEYS.session);

export const saveCredentials = (credentials: StoredCredentials) =>
  saveRecord(STORE_KEYS.credentials, credentials);
export async function loadCredentials(): Promise<StoredCredentials | null> {
  const text = await secureStoreGet(STORE_KEYS.credentials);
  return text ? (JSON.parse(text) as StoredCredentials) : null;
}
export const clearCredentials = () => secureStoreDelete(STORE_KEYS.credentials);

export const saveNodeIdentity = (identity: NodeIdentity) => saveRecord(STORE_KEYS.nodeIdentity, identity);
export const loadNodeIdentity = () => loadRecordOrNull<NodeIdentity>(STORE_KEYS.nodeIdentity);
export const clearNodeIdentity = () => secureStoreDelete(STORE_KEYS.nodeIdentity);

export const savePqcKeys = (keys: PqcKeys) => saveRecord(STORE_KEYS.pqcKeys, keys);

async function setAsideNames(): Promise<string[]> {
  const loaded = await loadRecordOrNull<unknown>(SET_ASIDE_PQC_KEYS_INDEX).catch(() => null);
  return Array.isArray(loaded)
    ? loaded.filter((name): name is string => typeof name === 'string' && name.startsWith(UNREADABLE_PQC_KEYS_PREFIX))
    : [];
}

/** An unreadable key record is kept under a dated key and reads as absent, so new pairs follow. */
export async function loadPqcKeys(): Promise<PqcKeys | null> {
  const loaded = await loadRecord<PqcKeys>(STORE_KEYS.pqcKeys);
  if (loaded.readable) return loaded.record;
  const name = UNREADABLE_PQC_KEYS_PREFIX + new Date().toISOString();
  await secureStoreSet(name, loaded.text);
  await saveRecord(SET_ASIDE_PQC_KEYS_INDEX, [...(await setAsideNames()), name]);
  return null;
}

/**
 * Deletes the set-aside copies of unreadable key records (they hold secret keys): those named in
 * the index, and any left in local storage.
 */
export async function clearSetAsidePqcKeys(): Promise<void> {
  for (const name of await setAsideNames()) await secureStoreDelete(name);
  await secureStoreDelete(SET_ASIDE_PQC_KEYS_INDEX);
  const local = storage();
  const prefix = LOCAL_PREFIX + UNREADABLE_PQC_KEYS_PREFIX;
  const leftovers: string[] = [];
  for (let i = 0; i < local.length; i += 1) {
    const key = local.key(i);
    if (key?.startsWith(prefix)) leftovers.push(key);
  }
  for (const key of leftovers) local.removeItem(key);
}

/** The key pairs go, and with them every set-aside copy of earlier ones. */
export async function clearPqcKeys(): Promise<void> {
  await secureStoreDelete(STORE_KEYS.pqcKeys);
  await clearSetAsidePqcKeys();
}

// ---- commands with a policy of their own -------------------------------------------------------

export async function openExternal(url: string): Promise<void> {
  const target = url.trim();
  if (!target.startsWith('https://')) return;
  if (isNativeShell()) {
    try {
      await invokeNative('open_external_url', { url: target });
      return;
    } catch {
      // Fall through to the web view's own window.
    }
  }
  window.open(target, '_blank', 'noopener,noreferrer');
}

function pinFingerprint(pin: string): string {
  return bytesToBase64(new TextEncoder().encode(pin));
}

export async function getVaultPinStatus(): Promise<PinStatus> {
  if (isNativeShell()) return invokeNative<PinStatus>('vault_pin_status');
  const stored = storage().getItem(FALLBACK_PIN_KEY);
  return { has_pin: !!stored, biometric_available: false, failed_attempts: 0 };
}

export async function setVaultPin(pin: string): Promise<void> {
  if (isNativeShell()) {
    await invokeNative('vault_pin_set', { pin });
    return;
  }
  storage().setItem(FALLBACK_PIN_KEY, pinFingerprint(pin));
}

export async function verifyVaultPin(pin: string): Promise<VerifyResult> {
  if (isNativeShell()) return invokeNative<VerifyResult>('vault_pin_verify', { pin });
  const stored = storage().getItem(FALLBACK_PIN_KEY);
  return { valid: stored !== null && stored === pinFingerprint(pin), remaining_attempts: 5, wiped: false };
}

/** Store keys of the vault PIN (its salt and hash), kept by the shell's PIN commands. */
export const PIN_STORE_KEYS = ['vault_pin_hash', 'vault_pin_salt'] as const;

/**
 * Removes the vault PIN, so that the next person to own this computer's node sets their own
 * instead of meeting the previous owner's. Rejects when the shell could not remove it.
 */
export async function clearVaultPin(): Promise<void> {
  if (isNativeShell()) {
    for (const key of PIN_STORE_KEYS) await invokeNative('secure_store_delete', { key });
    return;
  }
  storage().removeItem(FALLBACK_PIN_KEY);
}

export async function authenticateBiometric(reason: string): Promise<boolean> {
  if (!isNativeShell()) return false;
  try {
    return (await invokeNative('biometric_authenticate', { reason })) === true;
  } catch {
    return false;
  }
}

export const SecureStoreBridge = {
  secureStoreSet,
  secureStoreGet,
  secureStoreDelete,
  saveSession,
  loadSession,
  clearSession,
  saveCredentials,
  loadCredentials,
  clearCredentials,
  saveNodeIdentity,
  loadNodeIdentity,
  clearNodeIdentity,
  savePqcKeys,
  loadPqcKeys,
  clearPqcKeys,
  clearSetAsidePqcKeys,
} as const;

export const NativeBridge = {
  isNativeShell,
  invokeNative,
  listenNativeEvent,
  ...SecureStoreBridge,
  openExternal,
  getVaultPinStatus,
  setVaultPin,
  verifyVaultPin,
  clearVaultPin,
  authenticateBiometric,
} as const;
