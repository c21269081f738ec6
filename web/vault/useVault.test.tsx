// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { fetchFailed } from '../sender/sender';
import { uiTexts } from '../i18n';
import { Scope, ScopeSlot } from '../sender/scope';

const api = vi.hoisted(() => ({
  listDocuments: vi.fn(async () => []),
  fetchDocspaceTree: vi.fn(async () => ({ folders: [], companies: [{ id: 'c1' }], hasOrganization: true })),
  uploadDocument: vi.fn(),
  downloadEnvelope: vi.fn(),
  proveNodeKeys: vi.fn(async () => true),
  createFolder: vi.fn(),
  deleteFolder: vi.fn(),
  decryptEnvelope: vi.fn(),
  releaseFile: vi.fn(),
}));
vi.mock('../api/documents', async (orig) => ({
  ...(await orig<typeof import('../api/documents')>()),
  listDocuments: api.listDocuments,
  uploadDocument: api.uploadDocument,
  downloadEnvelope: api.downloadEnvelope,
}));
vi.mock('../api/docspace', async (orig) => ({
  ...(await orig<typeof import('../api/docspace')>()),
  fetchDocspaceTree: api.fetchDocspaceTree,
  createFolder: api.createFolder,
  deleteFolder: api.deleteFolder,
}));
vi.mock('../api/enrollment', () => ({ proveNodeKeys: api.proveNodeKeys }));
vi.mock('../crypto/pqcCrypto', () => ({
  pqcCrypto: { decryptEnvelope: api.decryptEnvelope, releaseFile: api.releaseFile, setEnvelopeFallback: () => undefined },
}));

import { useVault } from './useVault';

const identity = { id: 'node-1', name: 'Desk' } as never;

function setup() {
  // The vault's scopes, as the page's wipe ends them.
  const work = new ScopeSlot();
  const setPreview = vi.fn();
  const setConfirmRequest = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const hook = renderHook(
    () =>
      useVault({
        texts: uiTexts.it,
        userEmail: 'me@example.test',
        identity,
        active: true,
        setPreview,
        setConfirmRequest,
        initialFavourites: [],
        scopes: { work: work.now, uploads: new ScopeSlot().now, dialogs: new ScopeSlot().now },
      }),
    { wrapper },
  );
  /** The lock's part of the wipe: the openings' and exports' scope ends, then their marks go. */
  const lock = () => {
    work.end('lock');
    hook.result.current.dropWork();
  };
  return { hook, setPreview, setConfirmRequest, lock };
}

/** A promise with its resolve and reject at hand. */
function gate<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const alert = vi.fn();
beforeEach(() => {
  vi.stubGlobal('alert', alert);
  window.alert = alert;
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  vi.clearAllMocks();
});

const file = (size: number, name = 'a.txt') => ({ name, size }) as File;
const doc = { id: 'd1', name: 'a.txt' } as never;

describe('useVault', () => {
  it('drops and wipes a document that finishes opening after the lock', async () => {
    const { hook, setPreview, lock } = setup();
    const download = gate<unknown>();
    api.downloadEnvelope.mockReturnValueOnce(download.promise);
    const late = { objectUrl: async () => 'blob:x', bytes: new Uint8Array([1, 2, 3]), sha256: 'h', filename: 'a.txt', mimeType: 'text/plain', size: 3 };
    api.decryptEnvelope.mockResolvedValueOnce(late);
    let opening!: Promise<void>;
    act(() => {
      opening = hook.result.current.openDocumentPreview(doc);
    });
    act(lock);
    await act(async () => {
      download.resolve({});
      await opening;
    });
    expect(setPreview).not.toHaveBeenCalled();
    expect(api.releaseFile).toHaveBeenCalledWith(late);
    expect(alert).not.toHaveBeenCalled();
    expect(hook.result.current.openingId).toBeNull();
  });

  // A held download outlives the lock; meanwhile the next click after the lock goes ahead.
  it.each<[string, 'openDocumentPreview' | 'exportDecryptedDocument', 'openingId' | 'exportingId', boolean, string[]]>([
    ['an opening that finishes', 'openDocumentPreview', 'openingId', true, []],
    ['an opening that fails', 'openDocumentPreview', 'openingId', false, []],
    ['an export that finishes', 'exportDecryptedDocument', 'exportingId', true, [uiTexts.it.exportDroppedByLock]],
    ['an export that fails', 'exportDecryptedDocument', 'exportingId', false, [uiTexts.it.exportDroppedByLock]],
  ])('%s after the lock blocks nothing and is dropped', async (_name, action, mark, succeeds, alerts) => {
    const { hook, setPreview, lock } = setup();
    const held = gate<unknown>();
    const next = gate<unknown>();
    api.downloadEnvelope.mockReturnValueOnce(held.promise).mockReturnValueOnce(next.promise);
    const late = { objectUrl: async () => 'blob:late', bytes: new Uint8Array([7, 7]), sha256: 'h1', filename: 'a.txt', mimeType: 'text/plain', size: 2 };
    if (succeeds) api.decryptEnvelope.mockResolvedValueOnce(late);
    let first!: Promise<void>;
    act(() => {
      first = hook.result.current[action](doc);
    });
    act(lock);
    expect(hook.result.current[mark]).toBeNull();

    const other = { id: 'd2', name: 'b.txt' } as never;
    let second!: Promise<void>;
    act(() => {
      second = hook.result.current[action](other);
    });
    expect(api.downloadEnvelope).toHaveBeenLastCalledWith('d2', undefined, expect.any(Scope));
    expect(hook.result.current[mark]).toBe('d2');

    await act(async () => {
      if (succeeds) held.resolve({});
      else held.reject(new Error('Network Error'));
      await first;
    });
    // The lock's word on a dropped export comes once the lock screen is up.
    await waitFor(() => expect(alert.mock.calls.map(([text]) => text)).toEqual(alerts));
    expect(api.releaseFile.mock.calls).toEqual(succeeds ? [[late]] : []);
    // The late one leaves the new one's mark alone.
    expect(hook.result.current[mark]).toBe('d2');

    const opened = { objectUrl: async () => 'blob:d2', bytes: new Uint8Array([1]), sha256: 'h2', filename: 'b.txt', mimeType: 'text/plain', size: 1 };
    api.decryptEnvelope.mockResolvedValueOnce(opened);
    await act(async () => {
      next.resolve({});
      await second;
    });
    expect(hook.result.current[mark]).toBeNull();
    if (action === 'openDocumentPreview') expect(setPreview.mock.calls).toEqual([[opened]]);
    expect(hook.result.current.verifiedHashes).toEqual({ d2: 'h2' });
  });

  it('shows a document that opens without a lock in between', async () => {
    const { hook, setPreview } = setup();
    api.downloadEnvelope.mockResolvedValueOnce({});
    const opened = { objectUrl: vi.fn(async () => 'blob:y'), bytes: new Uint8Array([5]), sha256: 'abc', filename: 'a.txt', mimeType: 'text/plain', size: 1 };
    api.decryptEnvelope.mockResolvedValueOnce(opened);
    await act(() => hook.result.current.openDocumentPreview(doc));
    expect(setPreview).toHaveBeenCalledWith(opened);
    expect(hook.result.current.verifiedHashes).toEqual({ d1: 'abc' });
    // A preview of a text makes no in-memory object of it.
    expect(opened.objectUrl).not.toHaveBeenCalled();
  });

  it('exports a document through its in-memory object, marked as exporting until it is handed over', async () => {
    const { hook } = setup();
    api.downloadEnvelope.mockResolvedValueOnce({});
    const made = gate<string>();
    api.decryptEnvelope.mockResolvedValueOnce({ objectUrl: () => made.promise, bytes: new Uint8Array([5]), sha256: 'abc', filename: 'a.txt', mimeType: 'text/plain', size: 1 });
    const links: Array<[string, string]> = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      links.push([this.getAttribute('href')!, this.download]);
    });
    let exporting!: Promise<void>;
    act(() => {
      exporting = hook.result.current.exportDecryptedDocument(doc);
    });
    await waitFor(() => expect(api.decryptEnvelope).toHaveBeenCalled());
    expect(hook.result.current.exportingId).toBe('d1');
    await act(async () => {
      made.resolve('blob:e');
      await exporting;
    });
    expect(links).toEqual([['blob:e', 'a.txt']]);
    expect(hook.result.current.exportingId).toBeNull();
    click.mockRestore();
  });

  it('keeps uploading on until the last of two batches ends', async () => {
    const { hook } = setup();
    const first = gate<unknown>();
    const second = gate<unknown>();
    api.uploadDocument.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    let a!: Promise<void>;
    let b!: Promise<void>;
    act(() => {
      a = hook.result.current.uploadFiles([file(10)]);
    });
    act(() => {
      b = hook.result.current.uploadFiles([file(20, 'b.txt')]);
    });
    await waitFor(() => expect(api.uploadDocument).toHaveBeenCalledTimes(2));
    expect(hook.result.current.uploading).toBe(true);
    await act(async () => {
      first.resolve({});
      await a;
    });
    expect(hook.result.current.uploading).toBe(true);
    await act(async () => {
      second.resolve({});
      await b;
    });
    expect(hook.result.current.uploading).toBe(false);
  });

  it('refuses a whole batch with a file over 200 MB before sending anything', async () => {
    const { hook } = setup();
    await act(() => hook.result.current.uploadFiles([file(5), file(209_715_201, 'big.bin')]));
    expect(alert).toHaveBeenCalledWith('Limite 200 MB per singolo trasferimento Velparcel.');
    expect(api.proveNodeKeys).not.toHaveBeenCalled();
    expect(api.uploadDocument).not.toHaveBeenCalled();
  });

  it('reports a failed folder creation like a failed rename and keeps the dialog with its name', async () => {
    const { hook } = setup();
    api.createFolder.mockRejectedValueOnce({ response: { status: 400, data: { detail: 'Nome non valido.' } } });
    act(() => {
      hook.result.current.setNewFolderOpen(true);
      hook.result.current.setNewFolderName('  Spazio  ');
    });
    await act(() => hook.result.current.createFolderFromDialog());
    expect(api.createFolder).toHaveBeenCalledWith('Spazio', 'personal', null, null, expect.any(Scope));
    expect(alert).toHaveBeenCalledWith('Nome non valido.');
    expect(hook.result.current.newFolderOpen).toBe(true);
    expect(hook.result.current.newFolderName).toBe('  Spazio  ');
  });

  it('reports a failed folder deletion', async () => {
    const { hook, setConfirmRequest } = setup();
    api.deleteFolder.mockRejectedValueOnce(fetchFailed());
    act(() => hook.result.current.askDeleteFolder({ id: 'f1', name: 'Vecchia', parent_id: null, scope: 'personal' }));
    const request = setConfirmRequest.mock.calls[0][0];
    expect(request.message).toBe('Eliminare la cartella "Vecchia"?');
    await act(() => request.onConfirm(new Scope()));
    expect(alert).toHaveBeenCalledWith(uiTexts.it.coreUnreachable);
  });

  // A failed request as the request layer hands it on: the client's own English text, the mark of what came back.
  const refusal = (status: number, data: unknown) =>
    Object.assign(new Error(`Request failed with status code ${status}`), { coreReply: 'status', response: { status, data } });

  it.each<[string, (hook: ReturnType<typeof setup>['hook']) => Promise<void>, string]>([
    ['an upload with the core down says so, not the encryption failed', (hook) => {
      api.uploadDocument.mockRejectedValueOnce(fetchFailed());
      return hook.result.current.uploadFiles([file(10)]);
    }, uiTexts.it.coreUnreachable],
    ['opening a document whose share was withdrawn shows the core\'s detail', (hook) => {
      api.downloadEnvelope.mockRejectedValueOnce(refusal(403, { detail: 'Condivisione revocata.' }));
      return hook.result.current.openDocumentPreview(doc);
    }, 'Condivisione revocata.'],
    ['a refusal without a word gives the opening\'s own text', (hook) => {
      api.downloadEnvelope.mockRejectedValueOnce(refusal(403, '<html>Forbidden</html>'));
      return hook.result.current.openDocumentPreview(doc);
    }, 'Impossibile decifrare il documento.'],
  ])('%s', async (_name, act_, shown) => {
    // The page's language, which the hook's texts are in.
    localStorage.setItem('vl_desktop_lang', 'it');
    const { hook } = setup();
    await act(() => act_(hook));
    expect(alert.mock.calls).toEqual([[shown]]);
  });

  it('gives organisation folders the first company and the open folder as parent', async () => {
    const { hook } = setup();
    await waitFor(() => expect(hook.result.current.tree.hasOrganization).toBe(true));
    api.createFolder.mockResolvedValueOnce({});
    act(() => {
      hook.result.current.switchScope('organization');
      hook.result.current.setNewFolderName('Team');
    });
    await act(() => hook.result.current.createFolderFromDialog());
    expect(api.createFolder).toHaveBeenCalledWith('Team', 'organization', null, 'c1', expect.any(Scope));
    expect(hook.result.current.newFolderName).toBe('');
  });
});
