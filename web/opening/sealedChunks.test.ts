import { gcm } from '@noble/ciphers/aes.js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { bytesToBase64 } from '../bytes/base64';
import { randomBytes } from '../bytes/testing/randomBytes';
import { useNobleAesOnly } from '../cipher/aesGcm';
import { EnvelopeStream } from './envelopeStream';
import { SealedChunks } from './sealedChunks';

const sha256Hex = (bytes: Uint8Array) => bytesToHex(sha256(bytes));

const SLICE = 64;
const key = randomBytes(32);
const nonce = randomBytes(12);
const nonceText = bytesToBase64(nonce);
const enc = (text: string) => new TextEncoder().encode(text);
/** The content as the core seals it: the file's base64 under AES-GCM. */
const seal = (file: Uint8Array) => gcm(key, nonce).encrypt(enc(bytesToBase64(file)));

type When = 'before the first byte' | 'half-way' | 'at the end';

/** Waits until `done` holds, turn after turn (a failing case ends with the test's own time limit). */
async function until(done: () => boolean) {
  while (!done()) await new Promise((resolve) => setTimeout(resolve, 1));
}

/**
 * Writes `sealed` in pieces of `piece` bytes, the key given `when`; the file or the error's text.
 * With `ahead`, the last piece is held back until the opening has taken a slice: it must do so
 * while the content still arrives.
 */
async function openSealed(sealed: Uint8Array, when: When, piece: number, openKey = key, openNonce = nonceText, ahead = false) {
  const chunks = new SealedChunks(sealed.length, SLICE);
  let takenAhead = false;
  if (when === 'before the first byte') chunks.openAhead(key, nonceText);
  for (let at = 0; at < sealed.length; at += piece) {
    if (when === 'half-way' && at >= sealed.length / 2 && !chunks.started) chunks.openAhead(key, nonceText);
    const last = at + piece >= sealed.length;
    if (last && ahead) await until(() => chunks.started);
    takenAhead ||= chunks.started;
    chunks.write(sealed.slice(at, at + piece));
  }
  try {
    const opened = await chunks.open(openKey, openNonce);
    // Hashed while opened, unless opened whole without the web view's cipher.
    if (opened.sha256 !== null) expect(opened.sha256).toBe(sha256Hex(opened.bytes));
    return { file: Buffer.from(opened.bytes), takenAhead, hashed: opened.sha256 !== null };
  } catch (err) {
    return { error: (err as Error).message, takenAhead };
  }
}

/** The cipher library's error for `sealed`. */
function libraryError(sealed: Uint8Array): string {
  try {
    gcm(key, nonce).decrypt(sealed);
  } catch (err) {
    return (err as Error).message;
  }
  return 'opened';
}

const WHEN: When[] = ['before the first byte', 'half-way', 'at the end'];

describe('a sealed content kept in slices', () => {
  afterEach(() => useNobleAesOnly(false));

  // Files whose sealed content is empty, within one slice, at slice edges and over many slices.
  const FILES = [0, 1, 30, 33, 45, 48, 200, 1000].map((n) => randomBytes(n));

  it.each(WHEN)('gives the file, the key given %s, wherever the pieces are cut', async (when) => {
    for (const file of FILES) {
      const sealed = seal(file);
      for (const piece of [5, 7, SLICE + 3, sealed.length]) {
        // A key given before the last piece opens slices before it, where more than a slice and
        // a tag came before it; a key given at the end, none.
        const lastStart = Math.floor((sealed.length - 1) / piece) * piece;
        const keyBefore = when === 'before the first byte' || (when === 'half-way' && lastStart >= sealed.length / 2);
        const ahead = keyBefore && lastStart >= SLICE + 16;
        const result = await openSealed(sealed, when, piece, key, nonceText, ahead);
        expect([file.length, piece, result.file?.equals(Buffer.from(file)), result.hashed, result.takenAhead]).toEqual([file.length, piece, true, true, ahead]);
      }
    }
  });

  it.each(WHEN)('fails with the cipher library\'s error on a changed byte or a cut tag, the key given %s', async (when) => {
    const sealed = seal(FILES[7]);
    const damaged = [0, SLICE + 5, sealed.length - 20, sealed.length - 1].map((at) => sealed.map((b, i) => (i === at ? b ^ 4 : b)));
    for (const bad of [...damaged, sealed.subarray(0, sealed.length - 3)]) {
      expect(await openSealed(bad, when, 13)).toMatchObject({ error: libraryError(bad) });
    }
  });

  it.each(WHEN)('fails a content shorter than a tag with the cipher library\'s error on both roads, the key given %s', async (when) => {
    for (const short of [new Uint8Array(0), seal(FILES[7]).subarray(0, 10)]) {
      for (const nobleOnly of [false, true]) {
        useNobleAesOnly(nobleOnly);
        expect([short.length, nobleOnly, await openSealed(short, when, 13)]).toMatchObject([short.length, nobleOnly, { error: libraryError(short) }]);
      }
    }
  });

  it('opens the same file without the web view\'s cipher', async () => {
    useNobleAesOnly(true);
    for (const when of WHEN) expect((await openSealed(seal(FILES[7]), when, 50)).file?.equals(Buffer.from(FILES[7]))).toBe(true);
  });

  it.each([
    ['another key', randomBytes(32), nonceText],
    ['another nonce', key, bytesToBase64(randomBytes(12))],
  ])('refuses an opening with %s than the one started ahead, and keeps nothing', async (_name, otherKey, otherNonce) => {
    const sealed = seal(FILES[7]);
    expect(await openSealed(sealed, 'half-way', 20, otherKey, otherNonce)).toMatchObject({ error: 'The content was opened ahead under another key' });
  });

  it('refuses more sealed bytes than it was told would come', async () => {
    const sealed = seal(FILES[7]);
    const chunks = new SealedChunks(sealed.length - 40, SLICE);
    chunks.openAhead(key, nonceText);
    chunks.write(sealed);
    await expect(chunks.open(key, nonceText)).rejects.toThrow('longer than announced');
  });

  it('gives the sealed bytes back whole until an opening takes a slice, and nothing once dropped', async () => {
    const sealed = seal(FILES[7]);
    const chunks = new SealedChunks(sealed.length, SLICE);
    chunks.write(sealed.subarray(0, 100));
    expect(Buffer.from(chunks.whole()).equals(Buffer.from(sealed.subarray(0, 100)))).toBe(true);
    chunks.openAhead(key, nonceText);
    chunks.write(sealed.subarray(100));
    await until(() => chunks.started);
    expect(() => chunks.whole()).toThrow('opened');
    chunks.drop();
    expect(() => chunks.whole()).toThrow('dropped');
    await expect(chunks.open(key, nonceText)).rejects.toThrow('dropped');
  });
});

describe('an envelope whose content is opened while it arrives', () => {
  it('fails the download when the body turns unusual after slices were opened', async () => {
    // Over two slices of the real size, so that one is opened before the end.
    const sealed = seal(randomBytes(1_700_000));
    const text = bytesToBase64(sealed);
    const body = enc(`{"content_encryption":{"nonce":"${nonceText}","ciphertext":"${text.slice(0, -100)}*${text.slice(-100)}"}}`);
    const stream = new EnvelopeStream(body.length);
    let opening: SealedChunks | null = null;
    stream.onHead = (_head, chunks) => {
      opening = chunks;
      chunks.openAhead(key, nonceText);
    };
    const cut = body.length - 200;
    stream.push(body.slice(0, cut));
    await until(() => opening!.started);
    expect(opening!.started).toBe(true);
    expect(() => stream.push(body.slice(cut))).toThrow('changed its form');
  });
});

describe('a drop while a slice is opened', () => {
  // Without ArrayBuffer.prototype.transfer (as in Node 20) a freed buffer keeps its bytes.
  const proto = ArrayBuffer.prototype as unknown as { transfer?: unknown };
  let transfer: unknown;
  beforeEach(() => {
    transfer = proto.transfer;
    delete proto.transfer;
  });
  afterEach(() => {
    if (transfer) proto.transfer = transfer;
    vi.restoreAllMocks();
  });

  it('leaves nothing of the file once the running slice has stopped', async () => {
    // The fourth slice's opening is held until the drop.
    const subtle = globalThis.crypto.subtle;
    const decrypt = subtle.decrypt.bind(subtle);
    let calls = 0;
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    vi.spyOn(subtle, 'decrypt').mockImplementation(async (...args: Parameters<SubtleCrypto['decrypt']>) => {
      calls += 1;
      if (calls >= 4) await held;
      return decrypt(...args);
    });
    const sealed = seal(randomBytes(200_000));
    const chunks = new SealedChunks(sealed.length, 16 * 1024);
    chunks.openAhead(key, nonceText);
    chunks.write(sealed.subarray(0, 100_000));
    const inner = chunks as unknown as { opening: { file: Uint8Array | null; running: Promise<void> | null } };
    await until(() => calls >= 4 && !!inner.opening.file?.some((b) => b !== 0));
    const file = inner.opening.file!;
    const running = inner.opening.running!;
    chunks.drop();
    release();
    await running;
    expect(file.every((b) => b === 0)).toBe(true);
  });
});
