// A large document's envelope downloaded by a crypto worker against a scripted core on
// 127.0.0.1: the same file, hash, name and type as the page's own road, the same error answers,
// the re-login on 401, and the sign-in that the worker uses for the one request and keeps nowhere.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from '../crypto/randomBytes';
import { createCryptoPool } from '../crypto/cryptoPool';
import { aeadSeal, deriveKey, ENVELOPE_LABEL, MessageKeysWiped, sha256Hex, type DocumentEnvelope } from '../crypto/pqcCrypto';
import { heldContentOf } from '../opening';
import { memoryNode, settle, standInWorker, type MemoryNode } from '../crypto/testing/standInWorker';
import { FETCH_FAILED } from '../sender/sender';
import { startStubCore, type StubCore } from './testing/stubCore';
import { gotNoReply } from './reachability';

const bridge = vi.hoisted(() => ({
  loadCredentials: vi.fn(async (): Promise<{ email: string; password: string } | null> => null),
  saveSession: vi.fn(),
  saveCredentials: vi.fn(),
  loadNodeIdentity: vi.fn(async () => ({ id: 'n1' })),
  loadPqcKeys: vi.fn(async () => null),
  savePqcKeys: vi.fn(),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

/** Every data key unwrapped from an envelope's key blocks, noted while `into` is set. */
const unwraps = vi.hoisted(() => ({ into: null as Uint8Array[] | null }));
vi.mock('../crypto/envelopeFormat', async (importOriginal) => {
  const format = await importOriginal<typeof import('../crypto/envelopeFormat')>();
  return {
    ...format,
    unwrapEnvelopeDataKey: (...args: Parameters<typeof format.unwrapEnvelopeDataKey>) => {
      const key = format.unwrapEnvelopeDataKey(...args);
      if (key) unwraps.into?.push(key);
      return key;
    },
  };
});

const MB = 1024 * 1024;
const TOKEN = 'tok-worker-7f3a';
const file = Uint8Array.from({ length: 300_000 }, (_, i) => (i * 2654435761) >>> 24);
file.set([0x25, 0x50, 0x44, 0x46, 0x2d]); // "%PDF-"

let core: StubCore;
let api: typeof import('./index');
let pqc: typeof import('../crypto/pqcCrypto').pqcCrypto;
let bob: MemoryNode, carol: MemoryNode;

beforeAll(async () => {
  core = await startStubCore();
  vi.stubEnv('VITE_CORE_BASE_URL', core.url);
  api = await import('./index');
  pqc = (await import('../crypto/pqcCrypto')).pqcCrypto;
  [bob, carol] = [memoryNode('bob'), memoryNode('carol')];
  await Promise.all([bob.keys(), carol.keys()]);
}, 60_000);
afterAll(() => core.close());
beforeEach(() => {
  core.reset();
  api.setAuthToken(TOKEN);
});

/** The envelope as the core sends it for `owner` (a damaged content when asked). */
async function envelopeFor(owner: MemoryNode, damage = false): Promise<DocumentEnvelope> {
  const dataKey = randomBytes(32);
  const nonce = randomBytes(12);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(base64ToBytes((await owner.keys()).kemPublicKey));
  const wrapNonce = randomBytes(12);
  const sealed = aeadSeal(dataKey, nonce, new TextEncoder().encode(bytesToBase64(file)));
  if (damage) sealed[5] ^= 1;
  return {
    key_encapsulation: {
      kem_ciphertext: bytesToBase64(cipherText),
      wrap_nonce: bytesToBase64(wrapNonce),
      wrapped_data_key: bytesToBase64(aeadSeal(deriveKey(sharedSecret, ENVELOPE_LABEL), wrapNonce, dataKey)),
      recipient_key_origin: 'node',
    },
    content_encryption: { nonce: bytesToBase64(nonce), ciphertext: bytesToBase64(sealed) },
    metadata: { filename: 'relazione.pdf', content_type: null, original_sha256: sha256Hex(file) },
  };
}

/** The page's crypto service on one stand-in worker; bob's service opens what it downloads. */
async function withWorker() {
  const worker = standInWorker();
  pqc.useWorkers(createCryptoPool(() => worker, 1));
  await settle();
  return worker;
}

/** Waits until `done` holds (the worker reached a state while the core holds a reply back). */
async function until(done: () => boolean) {
  while (!done()) await new Promise((resolve) => setTimeout(resolve, 1));
}

/** Downloads document `id` and opens it as bob, as the vault does: the result or the error's text. */
async function open(id: string, bytes: number) {
  try {
    const envelope = await api.downloadEnvelope(id, bytes);
    const held = heldContentOf(envelope) !== undefined;
    const f = await bob.service.decryptEnvelope(envelope, id);
    return { bytes: f.bytes, sha256: f.sha256, filename: f.filename, mimeType: f.mimeType, size: f.size, held };
  } catch (err) {
    const e = err as Error & { response?: { status: number; data: unknown } };
    // Whether the screens would say the core cannot be reached.
    return { error: e.message, status: e.response?.status, data: e.response?.data, noReply: gotNoReply(err) };
  }
}

/** Any value inside the worker's state that holds `text` (keys, held contents, running downloads). */
function holds(value: unknown, text: string, seen = new Set<unknown>()): boolean {
  if (value === null || typeof value !== 'object') return typeof value === 'string' && value.includes(text);
  if (seen.has(value)) return false;
  seen.add(value);
  if (value instanceof Uint8Array) return Buffer.from(value).toString('latin1').includes(text);
  if (value instanceof Map) return [...value.entries()].some((entry) => holds(entry, text, seen));
  return Object.values(value).some((v) => holds(v, text, seen));
}

describe('a large envelope downloaded by a crypto worker', () => {
  beforeAll(() => {
    bob.service.setEnvelopeFallback(async (envelope) => api.decryptEnvelopeOnCore(envelope));
  });

  it.each([
    ['an envelope for this node', () => envelopeFor(bob)],

    ['a damaged content', () => envelopeFor(bob, true)],
    ['an envelope for another node (the core decrypts it)', () => envelopeFor(carol)],
  ])('%s: the same result as the page\'s road, the sign-in used once and kept nowhere', async (_name, make) => {
    const envelope = await make();
    core.route('GET /api/documents/d1/download-vlenv', { body: envelope });
    core.route('POST /api/envelope/decrypt-text', { body: { text: bytesToBase64(file) } });
    pqc.useWorkers(undefined);
    const sent = vi.spyOn(globalThis, 'fetch');
    const onPage = await open('d1', 0);
    const worker = await withWorker();
    const inWorker = await open('d1', 2 * MB);
    expect({ ...inWorker, held: undefined }).toEqual({ ...onPage, held: undefined });
    // Neither road leaves the envelope in the web view's disk cache.
    const caches = sent.mock.calls.filter(([url]) => String(url).includes('download-vlenv')).map(([, init]) => init?.cache);
    sent.mockRestore();
    expect(caches).toEqual(['no-store', 'no-store']);
    // The content stayed in the worker: the page never held the body.
    if (!('error' in onPage)) expect([onPage.held, 'held' in inWorker && inWorker.held]).toEqual([false, true]);
    expect(worker.received.some((r) => r.kind === 'document-fetch')).toBe(true);
    const downloads = core.sent('GET /api/documents/d1/download-vlenv');
    expect(downloads.map((r) => r.headers.authorization)).toEqual([`Bearer ${TOKEN}`, `Bearer ${TOKEN}`]);
    const fallback = core.sent('POST /api/envelope/decrypt-text');
    // The core's decryption gets the content as the core sent it, on both roads.
    for (const sent of fallback) expect((sent.body as { envelope: DocumentEnvelope }).envelope).toEqual(envelope);
    await settle();
    expect([worker.jobs.downloads.size, worker.jobs.held.size]).toEqual([0, 0]);
    expect(holds(worker.state, TOKEN)).toBe(false);
  });

  it.each([
    ['403', { status: 403, body: { detail: 'Non hai accesso a questo documento.' } }],
    ['404', { status: 404, body: { detail: 'Documento non trovato.' } }],
    ['500 with a text body', { status: 500, body: 'guasto' }],
    ['a network failure', { hangUp: true }],
    ['a body that is not JSON', { body: '{"content_encryption":{"ciphertext":"QQ==' }],
    ['a body without end', { body: '{"content_encryption":{"ciphertext":"', endless: true }],
    ['a redirect elsewhere', { status: 307, headers: { location: '/elsewhere' } }],
  ])('%s: the same error as the page\'s road', async (_name, reply) => {
    core.route('GET /api/documents/d2/download-vlenv', reply);
    pqc.useWorkers(undefined);
    const onPage = await open('d2', 2 * MB);
    const worker = await withWorker();
    const inWorker = await open('d2', 2 * MB);
    expect(inWorker).toEqual(onPage);
    expect('error' in inWorker).toBe(true);
    expect('noReply' in inWorker && inWorker.noReply).toBe('hangUp' in reply);
    expect(worker.received.filter((r) => r.kind === 'document-fetch')).toHaveLength(1);
    await settle();
    expect(holds(worker.state, TOKEN)).toBe(false);
    // Both roads stopped a body without end while it came, and followed no redirect.
    await Promise.all(core.streams.map((stream) => stream.closed));
    expect(core.sent('GET /elsewhere')).toEqual([]);
  });

  it('sharing a large document downloads it in the worker, wraps its key and drops the kept content', async () => {
    const envelope = await envelopeFor(bob);
    core.route('GET /api/documents/d5/download-vlenv', { body: envelope });
    const worker = await withWorker();
    const downloaded = await api.downloadEnvelope('d5', 200 * MB);
    expect(heldContentOf(downloaded) !== undefined).toBe(true);
    const block = await bob.service.wrapDocumentKeyForRecipient(downloaded, (await carol.keys()).kemPublicKey);
    await settle();
    expect(worker.jobs.held.size).toBe(0);
    const opened = await carol.service.decryptEnvelope({ ...envelope, recipients: [block] }, 'd5');
    expect(opened.sha256).toBe(sha256Hex(file));
  });

  it('a 401 signs in again and the worker downloads once more with the new sign-in', async () => {
    bridge.loadCredentials.mockResolvedValue({ email: 'bob@x.org', password: 'pw' });
    core.route('POST /api/auth/login-sign', { body: { signature: 'sig' } });
    core.route('POST /api/auth/login', { body: { access_token: 'tok-fresh' } });
    const envelope = await envelopeFor(bob);
    core.route('GET /api/documents/d3/download-vlenv', (req) =>
      req.headers.authorization === 'Bearer tok-fresh' ? { body: envelope } : { status: 401, body: { detail: 'Token scaduto' } },
    );
    const worker = await withWorker();
    try {
      const opened = await open('d3', 2 * MB);
      expect(opened).toMatchObject({ bytes: file, sha256: sha256Hex(file), held: true });
      expect(core.sent('GET /api/documents/d3/download-vlenv').map((r) => r.headers.authorization)).toEqual([`Bearer ${TOKEN}`, 'Bearer tok-fresh']);
      expect(worker.received.filter((r) => r.kind === 'document-fetch')).toHaveLength(2);
      await settle();
      expect(holds(worker.state, 'tok-fresh')).toBe(false);
    } finally {
      bridge.loadCredentials.mockResolvedValue(null);
    }
  });

  it('a stopped download and the full wipe leave nothing in the worker', async () => {
    const envelope = await envelopeFor(bob);
    // The core holds the envelope back until both interrupted downloads have been checked.
    let letGo!: () => void;
    core.route('GET /api/documents/d4/download-vlenv', { body: envelope, until: new Promise<void>((go) => (letGo = go)) });
    const worker = await withWorker();
    const request = { url: `${core.url}/api/documents/d4/download-vlenv`, method: 'GET', headers: { authorization: `Bearer ${TOKEN}` } };

    // Stopped (the time limit): the transfer fails as a network failure, at once.
    const stop = new AbortController();
    const stopped = pqc.fetchEnvelope(request, stop.signal)!.catch((e: Error) => e.name);
    await until(() => worker.jobs.downloads.size === 1);
    stop.abort();
    expect(await stopped).toBe(FETCH_FAILED);

    // The wipe during a download: the opening fails as wiped and the download stops.
    const wiped = pqc.fetchEnvelope(request)!.catch((e: Error) => e);
    await until(() => worker.jobs.downloads.size === 1);
    pqc.clearMemoryCache();
    expect(await wiped).toBeInstanceOf(MessageKeysWiped);
    await settle();
    expect(worker.jobs.downloads.size).toBe(0);
    letGo();

    // The wipe after a download: the content the worker kept is dropped.
    core.route('GET /api/documents/d4/download-vlenv', { body: envelope });
    await api.downloadEnvelope('d4', 2 * MB);
    expect(worker.jobs.held.size).toBe(1);
    pqc.clearMemoryCache();
    await settle();
    expect(worker.jobs.held.size).toBe(0);
    expect(holds(worker.state, TOKEN)).toBe(false);
  });

  describe("the file's key unwrapped while the content arrives", () => {
    const request = (id: string) => ({ url: `${core.url}/api/documents/${id}/download-vlenv`, method: 'GET', headers: { authorization: `Bearer ${TOKEN}` } });
    /** Bob's service on one stand-in worker, with every key it unwraps noted. */
    async function bobWithWorker() {
      const worker = standInWorker();
      bob.service.useWorkers(createCryptoPool(() => worker, 1));
      await settle();
      const unwrapped: Uint8Array[] = [];
      unwraps.into = unwrapped;
      return { worker, unwrapped, done: () => ((unwraps.into = null), bob.service.useWorkers(undefined)) };
    }
    const wiped = (keys: Uint8Array[]) => keys.every((k) => k.every((b) => b === 0));

    it.each([
      ['an envelope for this node: the key is in before the envelope and used', false, [1, 1], false],
      ['key blocks replaced after the content: the key unwrapped early is not used', true, [1, 1], true],
    ])('%s', async (_name, replaced, unwraps, byCore) => {
      const envelope = await envelopeFor(bob);
      const other = (await envelopeFor(carol)).key_encapsulation;
      // A second field of the same name after the content wins in the parsed envelope.
      const text = replaced ? `${JSON.stringify(envelope).slice(0, -1)},"key_encapsulation":${JSON.stringify(other)}}` : JSON.stringify(envelope);
      core.route('GET /api/documents/d6/download-vlenv', { body: text });
      core.route('POST /api/envelope/decrypt-text', { body: { text: bytesToBase64(file) } });
      const { worker, unwrapped, done } = await bobWithWorker();
      try {
        const fetched = await bob.service.fetchEnvelope(request('d6'))!;
        const early = unwrapped.length;
        const opened = await bob.service.decryptEnvelope(fetched.body!, 'd6');
        expect([early, unwrapped.length, opened.sha256]).toEqual([...unwraps, sha256Hex(file)]);
        // The worker had the key while the content arrived, to open it as it came.
        expect(worker.received.filter((r) => r.kind === 'document-key')).toHaveLength(1);
        expect(core.sent('POST /api/envelope/decrypt-text').length > 0).toBe(byCore);
        expect(wiped(unwrapped)).toBe(true);
      } finally {
        done();
      }
    });

    it.each([
      ['before its content: the worker opens the content as it comes', false],
      ['after its content: the worker opens the content once it is in', true],
    ])('the nonce %s', async (_name, nonceLast) => {
      const envelope = await envelopeFor(bob);
      const { nonce, ciphertext } = envelope.content_encryption!;
      const text = JSON.stringify({ ...envelope, content_encryption: nonceLast ? { ciphertext, nonce } : { nonce, ciphertext } });
      // The core sends the content's start, then the rest once the worker has the file's key.
      const { worker, unwrapped, done } = await bobWithWorker();
      const keyIn = (async () => {
        while (!worker.received.some((r) => r.kind === 'document-key')) await new Promise((r) => setTimeout(r, 5));
      })();
      core.route('GET /api/documents/d8/download-vlenv', {
        body: text,
        headers: { 'content-length': String(text.length) },
        pauseAfter: { bytes: text.indexOf('"ciphertext"') + 100, until: keyIn },
      });
      try {
        const fetched = await bob.service.fetchEnvelope(request('d8'))!;
        const opened = await bob.service.decryptEnvelope(fetched.body!, 'd8');
        expect([Buffer.from(opened.bytes).equals(Buffer.from(file)), opened.sha256]).toEqual([true, sha256Hex(file)]);
        await settle();
        expect([worker.jobs.held.size, worker.jobs.arriving.size, wiped(unwrapped)]).toEqual([0, 0, true]);
      } finally {
        done();
      }
    });

    it.each([
      ['the full wipe before the opening', JSON.stringify, true],
      ['a body cut short after the key blocks', (e: DocumentEnvelope) => JSON.stringify(e).slice(0, -40), false],
    ])('%s zero-fills it', async (_name, text, fetches) => {
      core.route('GET /api/documents/d7/download-vlenv', { body: text(await envelopeFor(bob)) });
      const { unwrapped, done } = await bobWithWorker();
      try {
        const fetched = await bob.service.fetchEnvelope(request('d7'))!.then(() => true, () => false);
        if (fetches) bob.service.clearMemoryCache();
        await settle();
        expect([fetched, unwrapped.length, wiped(unwrapped)]).toEqual([fetches, 1, true]);
      } finally {
        done();
      }
    });
  });
});
