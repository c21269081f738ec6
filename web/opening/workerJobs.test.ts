import { gcm } from '@noble/ciphers/aes.js';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { bytesToBase64 } from '../bytes/base64';
import { detachableBuffers } from '../bytes/testing/detachable';
import { randomBytes } from '../bytes/testing/randomBytes';
import { SealedChunks } from './sealedChunks';
import { documentJobs, dropDocumentJobs, handleDocumentRequest, type DocumentJobs, type OpenedDocument } from './workerJobs';

const sha256Hex = (bytes: Uint8Array) => bytesToHex(sha256(bytes));

const file = randomBytes(300_001);
const key = randomBytes(32);
const nonce = randomBytes(12);
/** A content as a download leaves it in the worker: the sealed bytes of the file's base64. */
const sealedContent = () => gcm(key, nonce).encrypt(new TextEncoder().encode(bytesToBase64(file)));
/** The sealed bytes as a download leaves them: in slices. */
function slicesOf(sealed: Uint8Array): SealedChunks {
  const chunks = new SealedChunks(sealed.length);
  chunks.write(sealed);
  return chunks;
}
const open = (jobs: DocumentJobs, job: number, dataKey: Uint8Array = key.slice()) =>
  handleDocumentRequest(jobs, { kind: 'document-open', id: job, job, dataKey, nonce: bytesToBase64(nonce) });

describe('a content held by a crypto worker', () => {
  let undo: () => void;
  beforeEach(() => {
    undo = detachableBuffers();
  });
  afterEach(() => undo());

  it('opens into a buffer of the file\'s own size, which moves to the page whole', async () => {
    const jobs = documentJobs();
    jobs.held.set(1, { sealed: slicesOf(sealedContent()) });
    const result = await open(jobs, 1);
    const opened = result!.value as OpenedDocument;
    expect(Buffer.from(opened.bytes).equals(Buffer.from(file))).toBe(true);
    expect(opened.sha256).toBe(sha256Hex(file));
    // Not the sealed content's size (a third more): the file and the base64's last group.
    expect(opened.bytes.buffer.byteLength - file.length).toBeLessThan(3);
    expect(result!.transfer).toEqual([opened.bytes.buffer]);
    expect(jobs.held.size).toBe(0);
  });

  it.each([
    ['a content that does not open', async (jobs: DocumentJobs) => expect(open(jobs, 1, randomBytes(32))).rejects.toThrow()],
    ['a content released (sharing needed only the key)', (jobs: DocumentJobs) => handleDocumentRequest(jobs, { kind: 'document-release', job: 1 })],
    ['the full wipe', (jobs: DocumentJobs) => dropDocumentJobs(jobs)],
  ])('%s is freed at once', async (_name, end) => {
    const jobs = documentJobs();
    const sealed = slicesOf(sealedContent());
    jobs.held.set(1, { sealed });
    await end(jobs);
    expect(jobs.held.size).toBe(0);
    expect(() => sealed.whole()).toThrow('dropped');
  });
});
