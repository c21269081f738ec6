// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './nativeBridge';
import type { VelmoraShell } from './nativeBridge';

type Mode = 'answers' | 'rejects' | 'null' | 'no shell';

interface FakeShell extends VelmoraShell {
  calls: Array<[string, Record<string, unknown> | undefined]>;
  emit(event: string, payload: unknown): void;
}

/** A shell whose application commands all answer `answer`, reject with `error`, or give null. */
function installShell(mode: Exclude<Mode, 'no shell'>, answer: unknown = 'native value', error = 'native failure'): FakeShell {
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const shell: FakeShell = {
    calls: [],
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      shell.calls.push([cmd, args]);
      if (cmd === 'event.listen') {
        const id = nextId++;
        listeners.set(id, { event: args!.event as string, handler: args!.handler as number });
        return id;
      }
      if (cmd === 'event.unlisten') return null;
      if (mode === 'rejects') throw error;
      return mode === 'null' ? null : answer;
    }),
    registerCallback: vi.fn((fn: (message: unknown) => void) => {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    }),
    unregisterCallback: vi.fn((id: number) => void callbacks.delete(id)),
    unregisterListener: vi.fn((_event: string, id: number) => void listeners.delete(id)),
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
  };
  window.__VELMORA_SHELL__ = shell;
  return shell;
}

function setup(mode: Mode, answer?: unknown, error?: string): FakeShell | undefined {
  return mode === 'no shell' ? undefined : installShell(mode, answer, error);
}

const local = (key: string) => localStorage.getItem(`vl_desktop_${key}`);

beforeEach(() => {
  localStorage.clear();
  delete window.__VELMORA_SHELL__;
});
afterEach(() => vi.restoreAllMocks());

describe('isNativeShell and invokeNative', () => {
  it('follows the injected object', async () => {
    expect(bridge.isNativeShell()).toBe(false);
    await expect(bridge.invokeNative('vault_pin_status')).rejects.toThrow();
    const shell = installShell('rejects', undefined, 'Il PIN deve contenere almeno 6 cifre numeriche.');
    expect(bridge.isNativeShell()).toBe(true);
    await expect(bridge.invokeNative('vault_pin_set', { pin: '1' })).rejects.toBe(
      'Il PIN deve contenere almeno 6 cifre numeriche.',
    );
    await bridge.invokeNative('voice_record_level').catch(() => undefined);
    expect(shell.calls.at(-1)).toEqual(['voice_record_level', {}]);
  });
});

describe('secure store wrappers', () => {
  // An ordinary key keeps the local-storage copy as its fallback.
  it.each<[Mode, string | null, string | null]>([
    ['answers', null, null],
    ['rejects', 'v', 'v'],
    ['no shell', 'v', 'v'],
  ])('secureStoreSet when the shell %s', async (mode, expectedCopy) => {
    const shell = setup(mode);
    await bridge.secureStoreSet('node_identity', 'v');
    expect(local('node_identity')).toBe(expectedCopy);
    if (shell) expect(shell.calls).toEqual([['secure_store_set', { key: 'node_identity', value: 'v' }]]);
  });

  it.each<[Mode, string | null]>([
    ['answers', 'native value'],
    ['null', 'local copy'],
    ['rejects', 'local copy'],
    ['no shell', 'local copy'],
  ])('secureStoreGet when the shell %s', async (mode, expected) => {
    localStorage.setItem('vl_desktop_node_identity', 'local copy');
    const shell = setup(mode);
    expect(await bridge.secureStoreGet('node_identity')).toBe(expected);
    if (shell) expect(shell.calls).toEqual([['secure_store_get', { key: 'node_identity' }]]);
  });

  it('secureStoreGet gives null when neither side holds the key', async () => {
    setup('null');
    expect(await bridge.secureStoreGet('node_identity')).toBeNull();
  });

  it.each<Mode>(['answers', 'rejects', 'no shell'])('secureStoreDelete when the shell %s removes the copy', async (mode) => {
    localStorage.setItem('vl_desktop_session', 'x');
    const shell = setup(mode);
    await bridge.secureStoreDelete('session');
    expect(local('session')).toBeNull();
    if (shell) expect(shell.calls).toEqual([['secure_store_delete', { key: 'session' }]]);
  });

  describe.each(['session', 'credentials', 'pqc_keys'])('secret record %s inside the shell', (key) => {
    it('a failed native write rejects and leaves no local copy', async () => {
      setup('rejects', undefined, 'disk full');
      await expect(bridge.secureStoreSet(key, 'secret')).rejects.toBe('disk full');
      expect(local(key)).toBeNull();
    });

    it('a local copy is never read', async () => {
      localStorage.setItem(`vl_desktop_${key}`, 'stale');
      setup('null');
      expect(await bridge.secureStoreGet(key)).toBeNull();
      setup('rejects', undefined, 'store unreadable');
      await expect(bridge.secureStoreGet(key)).rejects.toBe('store unreadable');
    });
  });

  it('outside the shell secret records still use local storage', async () => {
    await bridge.saveCredentials({ email: 'a@b.c', password: 'pw' });
    expect(local('credentials')).toBe('{"email":"a@b.c","password":"pw"}');
    expect(await bridge.loadCredentials()).toEqual({ email: 'a@b.c', password: 'pw' });
  });
});

describe('stored records', () => {
  const identity: bridge.NodeIdentity = {
    id: 'n1',
    name: 'Desk',
    trustStatus: 'verified',
    enrolledAt: '2026-01-01T00:00:00.000Z',
    lastHeartbeatAt: '2026-01-01T00:00:00.000Z',
    coreUrl: 'http://127.0.0.1:8787',
    ownerEmail: 'a@b.c',
    ownerId: 'u1',
  };

  it('saves compact JSON and loads it back', async () => {
    await bridge.saveNodeIdentity(identity);
    expect(local('node_identity')).toBe(JSON.stringify(identity));
    expect(await bridge.loadNodeIdentity()).toEqual(identity);
    await bridge.clearNodeIdentity();
    expect(await bridge.loadNodeIdentity()).toBeNull();
  });

  it.each([
    ['session', bridge.loadSession],
    ['node_identity', bridge.loadNodeIdentity],
    ['pqc_keys', bridge.loadPqcKeys],
    ['credentials', bridge.loadCredentials],
  ] as const)('%s stored as an empty text loads as null', async (key, load) => {
    localStorage.setItem(`vl_desktop_${key}`, '');
    expect(await load()).toBeNull();
  });

  it.each([
    ['session', bridge.loadSession],
    ['node_identity', bridge.loadNodeIdentity],
  ] as const)('%s that is not JSON reads as absent', async (key, load) => {
    localStorage.setItem(`vl_desktop_${key}`, '{"accessToken":');
    expect(await load()).toBeNull();
  });

  it('credentials that are not JSON reject', async () => {
    localStorage.setItem('vl_desktop_credentials', 'not json');
    await expect(bridge.loadCredentials()).rejects.toThrow(SyntaxError);
  });

  it('an unreadable key record is set aside and reads as absent', async () => {
    localStorage.setItem('vl_desktop_pqc_keys', '{"kemSecretKey":"abc');
    expect(await bridge.loadPqcKeys()).toBeNull();
    const kept = Object.keys(localStorage).filter((k) => k.startsWith('vl_desktop_pqc_keys_unreadable_'));
    expect(kept).toHaveLength(1);
    expect(localStorage.getItem(kept[0])).toBe('{"kemSecretKey":"abc');
  });

  describe('set-aside copies of unreadable key records', () => {
    /** A shell whose secure store is a map, as the native key-value file would be. */
    function storeShell() {
      const store = new Map<string, string>();
      const shell = installShell('answers');
      shell.invoke = async (cmd: string, args?: Record<string, unknown>) => {
        const key = args?.key as string;
        if (cmd === 'secure_store_get') return store.get(key) ?? null;
        if (cmd === 'secure_store_set') store.set(key, args!.value as string);
        if (cmd === 'secure_store_delete') store.delete(key);
        return null;
      };
      return store;
    }
    const copies = (keys: Iterable<string>) => [...keys].filter((k) => k.includes('pqc_keys_unreadable_'));

    it.each([
      ['clearPqcKeys (unlinking, forgetting the node, a refused heartbeat)', bridge.clearPqcKeys, false],
      ['clearSetAsidePqcKeys (account deletion)', bridge.clearSetAsidePqcKeys, true],
    ] as const)('inside the shell are deleted by %s', async (_name, clear, keysStay) => {
      const store = storeShell();
      // Each copy is named by the time it was set aside: the second comes a moment later.
      vi.useFakeTimers({ toFake: ['Date'] });
      try {
        for (const broken of ['{"kemSecretKey":"one', '{"kemSecretKey":"two']) {
          store.set('pqc_keys', broken);
          expect(await bridge.loadPqcKeys()).toBeNull();
          vi.setSystemTime(Date.now() + 1);
        }
      } finally {
        vi.useRealTimers();
      }
      expect(copies(store.keys())).toHaveLength(2);
      store.set('pqc_keys', '{"kemPublicKey":"k"}');
      await clear();
      expect(copies(store.keys())).toEqual([]);
      expect(store.has('pqc_keys_set_aside')).toBe(false);
      expect(store.has('pqc_keys')).toBe(keysStay);
    });

    it('outside the shell are deleted, also those that no index names', async () => {
      localStorage.setItem('vl_desktop_pqc_keys', '{"kemSecretKey":"abc');
      expect(await bridge.loadPqcKeys()).toBeNull();
      localStorage.setItem('vl_desktop_pqc_keys_unreadable_2020-01-01T00:00:00.000Z', 'older');
      localStorage.setItem('vl_desktop_session', '{}');
      expect(copies(Object.keys(localStorage))).toHaveLength(2);
      await bridge.clearPqcKeys();
      expect(copies(Object.keys(localStorage))).toEqual([]);
      expect(local('session')).toBe('{}');
    });

    it('an index that is not a list of copies deletes nothing else', async () => {
      const store = storeShell();
      store.set('session', 's');
      store.set('pqc_keys_set_aside', JSON.stringify(['session', 7]));
      await bridge.clearSetAsidePqcKeys();
      expect(store.get('session')).toBe('s');
      store.set('pqc_keys_set_aside', 'not json');
      await expect(bridge.clearSetAsidePqcKeys()).resolves.toBeUndefined();
    });
  });

  it('after the native wipe session and credentials are gone', async () => {
    const store = new Map<string, string>([
      ['session', '{"accessToken":"t"}'],
      ['credentials', '{"email":"a","password":"b"}'],
    ]);
    const shell = installShell('answers');
    shell.invoke = async (cmd: string, args?: Record<string, unknown>) =>
      cmd === 'secure_store_get' ? (store.get(args!.key as string) ?? null) : null;
    expect(await bridge.loadSession()).toEqual({ accessToken: 't' });
    store.clear();
    expect(await bridge.loadSession()).toBeNull();
    expect(await bridge.loadCredentials()).toBeNull();
  });
});

describe('PIN and consent wrappers', () => {
  const status = { has_pin: true, biometric_available: true, failed_attempts: 2 };
  const verify = { valid: false, remaining_attempts: 3, wiped: false };

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>, unknown]>([
    ['getVaultPinStatus', () => bridge.getVaultPinStatus(), 'vault_pin_status', {}, status],
    ['setVaultPin', () => bridge.setVaultPin('123456'), 'vault_pin_set', { pin: '123456' }, undefined],
    ['verifyVaultPin', () => bridge.verifyVaultPin('123456'), 'vault_pin_verify', { pin: '123456' }, verify],
  ])('%s passes the native answer and rejection on', async (_name, call, cmd, args, answer) => {
    const shell = installShell('answers', answer ?? null);
    expect(await call()).toEqual(answer);
    expect(shell.calls).toEqual([[cmd, args]]);
    installShell('rejects', undefined, 'PIN non configurato.');
    await expect(call()).rejects.toBe('PIN non configurato.');
  });

  it('without the shell the PIN lives in local storage and never counts failures', async () => {
    expect(await bridge.getVaultPinStatus()).toEqual({ has_pin: false, biometric_available: false, failed_attempts: 0 });
    expect(await bridge.verifyVaultPin('')).toEqual({ valid: false, remaining_attempts: 5, wiped: false });
    await bridge.setVaultPin('246810');
    expect(localStorage.getItem('vl_desktop_fallback_pin')).toBe(btoa('246810'));
    expect(await bridge.getVaultPinStatus()).toEqual({ has_pin: true, biometric_available: false, failed_attempts: 0 });
    expect(await bridge.verifyVaultPin('246810')).toEqual({ valid: true, remaining_attempts: 5, wiped: false });
    for (let i = 0; i < 7; i += 1) {
      expect(await bridge.verifyVaultPin('111111')).toEqual({ valid: false, remaining_attempts: 5, wiped: false });
    }
  });

  it.each<[Mode, unknown, boolean]>([
    ['answers', true, true],
    ['answers', false, false],
    ['answers', 'true', false],
    ['null', null, false],
    ['rejects', undefined, false],
    ['no shell', undefined, false],
  ])('authenticateBiometric when the shell %s %j', async (mode, answer, expected) => {
    const shell = setup(mode, answer);
    expect(await bridge.authenticateBiometric('Sblocca')).toBe(expected);
    if (shell) expect(shell.calls).toEqual([['biometric_authenticate', { reason: 'Sblocca' }]]);
  });
});

describe('openExternal', () => {
  it.each<[Mode, string, string | null, boolean]>([
    ['answers', '  https://example.org/a  ', 'https://example.org/a', false],
    ['rejects', 'https://example.org/a', 'https://example.org/a', true],
    ['no shell', '\thttps://example.org/a\n', 'https://example.org/a', true],
    ['answers', 'http://example.org/a', null, false],
    ['no shell', 'javascript:alert(1)', null, false],
    ['answers', 'HTTPS://example.org', null, false],
  ])('shell %s, url %j', async (mode, url, expectedUrl, opensWindow) => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const shell = setup(mode);
    await bridge.openExternal(url);
    if (shell) {
      expect(shell.calls).toEqual(expectedUrl ? [['open_external_url', { url: expectedUrl }]] : []);
    }
    if (opensWindow) expect(open).toHaveBeenCalledWith(expectedUrl, '_blank', 'noopener,noreferrer');
    else expect(open).not.toHaveBeenCalled();
  });
});

describe('listenNativeEvent', () => {
  it('delivers until unsubscribed, then unlistens with the listener id', async () => {
    const shell = installShell('answers');
    const seen: unknown[] = [];
    const unsubscribe = await bridge.listenNativeEvent('vl://lock-vault', (e) => seen.push(e.payload));
    const listen = shell.calls[0];
    expect(listen[0]).toBe('event.listen');
    expect(listen[1]).toMatchObject({ event: 'vl://lock-vault', target: { kind: 'Any' } });
    expect(typeof listen[1]!.handler).toBe('number');

    shell.emit('vl://lock-vault', 'minimized');
    shell.emit('other', 'ignored');
    expect(seen).toEqual(['minimized']);

    const eventId = await (shell.invoke as ReturnType<typeof vi.fn>).mock.results[0].value;
    await unsubscribe();
    expect(shell.unregisterListener).toHaveBeenCalledWith('vl://lock-vault', eventId);
    expect(shell.calls.at(-1)).toEqual(['event.unlisten', { event: 'vl://lock-vault', eventId }]);
    const order = [
      (shell.unregisterListener as ReturnType<typeof vi.fn>).mock.invocationCallOrder[0],
      (shell.invoke as ReturnType<typeof vi.fn>).mock.invocationCallOrder.at(-1)!,
    ];
    expect(order[0]).toBeLessThan(order[1]);

    shell.emit('vl://lock-vault', 'minimized');
    expect(seen).toEqual(['minimized']);
  });

  it('a refused subscription forgets its callback', async () => {
    const shell = installShell('answers');
    shell.invoke = async () => {
      throw 'event.listen not allowed';
    };
    await expect(bridge.listenNativeEvent('vl://lock-vault', () => undefined)).rejects.toBe(
      'event.listen not allowed',
    );
    expect(shell.unregisterCallback).toHaveBeenCalledTimes(1);
  });
});
