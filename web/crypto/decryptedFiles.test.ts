import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import { LARGE_FILE_BYTES } from '../opening';
import type { PqcCryptoService } from './pqcCrypto';
import { detachableBuffers } from '../bytes/testing/detachable';
import { memoryNode } from './testing/standInWorker';

const memoryFreed = vi.hoisted(() => vi.fn());
vi.mock('../bridge/nativeBridge', async (original) => ({ ...(await original<object>()), memoryFreed }));

let service: PqcCryptoService;
beforeAll(() => {
  service = memoryNode('bob').service;
});

const WIPES = [
  ['releasing one file', (file: { bytes: Uint8Array }) => service.releaseFile(file as never)],
  ['closing the preview (the wipe of decrypted files)', () => service.clearDecryptedFiles()],
  ['the full wipe', () => service.clearMemoryCache()],
] as const;

describe('the memory of decrypted files', () => {
  let undo: () => void;
  beforeEach(() => {
    undo = detachableBuffers();
    memoryFreed.mockClear();
  });
  afterEach(() => undo());

  it.each(WIPES)('%s gives it back at once, not at the collector\'s next sweep', async (_name, wipe) => {
    const file = await service.openVelparcelAttachment(bytesToBase64(randomBytes(100_000)), 'a.bin');
    const { buffer } = file.bytes;
    wipe(file);
    expect(buffer.byteLength).toBe(0);
    await expect(file.objectUrl()).rejects.toThrow();
  });

  // The web view keeps freed memory for a while; after a large file is opened (what its opening
  // needed is freed by then) and after it is wiped, it is told to give it back.
  it.each(WIPES)('a large file has the web view give freed memory back when opened and at %s; a small one does not', async (_name, wipe) => {
    const large = await service.openVelparcelAttachment(bytesToBase64(randomBytes(LARGE_FILE_BYTES)), 'large.bin');
    expect(memoryFreed).toHaveBeenCalledTimes(1);
    wipe(large);
    expect(memoryFreed).toHaveBeenCalledTimes(2);

    memoryFreed.mockClear();
    const small = await service.openVelparcelAttachment(bytesToBase64(randomBytes(LARGE_FILE_BYTES - 1)), 'small.bin');
    wipe(small);
    expect(memoryFreed).not.toHaveBeenCalled();
  });
});
