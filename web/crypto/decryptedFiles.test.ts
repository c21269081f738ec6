import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { bytesToBase64 } from '../bytes/base64';
import { randomBytes } from './codec';
import type { PqcCryptoService } from './pqcCrypto';
import { detachableBuffers } from './testing/detachable';
import { memoryNode } from './testing/standInWorker';

let service: PqcCryptoService;
beforeAll(() => {
  service = memoryNode('bob').service;
});

describe('the memory of decrypted files', () => {
  let undo: () => void;
  beforeEach(() => {
    undo = detachableBuffers();
  });
  afterEach(() => undo());

  it.each([
    ['releasing one file', (file: { bytes: Uint8Array }) => service.releaseFile(file as never)],
    ['closing the preview (the wipe of decrypted files)', () => service.clearDecryptedFiles()],
    ['the full wipe', () => service.clearMemoryCache()],
  ])('%s gives it back at once, not at the collector\'s next sweep', async (_name, wipe) => {
    const file = await service.openVelparcelAttachment(bytesToBase64(randomBytes(100_000)), 'a.bin');
    const { buffer } = file.bytes;
    wipe(file);
    expect(buffer.byteLength).toBe(0);
    await expect(file.objectUrl()).rejects.toThrow();
  });
});
