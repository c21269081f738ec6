import { beforeAll, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { createCryptoPool, lazyCryptoPool, poolSize, shares } from './cryptoPool';
import { handleWorkerRequest, type WorkerKeys, type WorkerReply } from './cryptoWorkerCore';
import { memoryNode as node, settle, standInWorker, type MemoryNode as Node } from './testing/standInWorker';
import {
  messageContentInput,
  MessageKeysWiped,
  NO_GROUP_MESSAGE_KEY,
  PqcCryptoService,
  type GroupMessageInput,
  type MeshMessageInput,
} from './pqcCrypto';


let alice: Node, bob: Node, carol: Node;
type Case = { name: string; group: boolean; message: MeshMessageInput | GroupMessageInput };
const cases: Case[] = [];

beforeAll(async () => {
  [alice, bob, carol] = [node('node-a'), node('node-b'), node('node-c')];
  const [, b, c] = await Promise.all([alice.keys(), bob.keys(), carol.keys()]);
  const aliceKey = (await alice.keys()).kemPublicKey;
  const mesh = async (from: Node, toId: string, toKey: string, text: string) => ({
    ...(await from.service.encryptMeshPayload(from.id, toId, toKey, text)),
    sender_node_id: from.id,
  });
  const sealed = await mesh(alice, bob.id, b.kemPublicKey, 'sigillato');
  const damaged = { ...sealed, ciphertext: bytesToBase64(base64ToBytes(sealed.ciphertext).map((x, i) => (i === 0 ? x ^ 1 : x))) };
  const members = [
    { node_id: bob.id, kem_public_key: b.kemPublicKey },
    { node_id: carol.id, kem_public_key: c.kemPublicKey },
  ];
  cases.push(
    { name: 'from a peer', group: false, message: await mesh(alice, bob.id, b.kemPublicKey, 'ciao Bob, è già tardi? 🌙') },
    { name: 'its own, through the sender twins', group: false, message: await mesh(bob, alice.id, aliceKey, 'la mia risposta') },
    { name: 'empty text', group: false, message: await mesh(alice, bob.id, b.kemPublicKey, '') },
    { name: 'long text', group: false, message: await mesh(alice, bob.id, b.kemPublicKey, 'parola '.repeat(5000)) },
    { name: 'group', group: true, message: await alice.service.encryptGroupMeshPayload('g1', alice.id, members, 'a tutto il gruppo') },
    { name: 'damaged content', group: false, message: damaged },
    { name: 'made for another node', group: false, message: await mesh(alice, carol.id, c.kemPublicKey, 'per Carol') },
    { name: 'group without this node', group: true, message: await alice.service.encryptGroupMeshPayload('g2', alice.id, [members[1]], 'senza Bob') },
  );
});

/** The page's own road: text, or the error's name and message. */
const inThread = (c: Case) =>
  (c.group
    ? bob.service.decryptGroupMeshMessage(c.message as GroupMessageInput, bob.id)
    : bob.service.decryptMeshMessage(c.message as MeshMessageInput, bob.id)
  ).then(
    (text) => ({ text }),
    (e: Error) => ({ error: { name: e.name, message: e.message } }),
  );

describe('the crypto worker opens messages like the page does', () => {
  it('the same text or error for every case, and the key is zero-filled at the pass end and the wipe', async () => {
    const held: WorkerKeys = new Map();
    const secretKey = base64ToBytes((await bob.keys()).kemSecretKey);
    await handleWorkerRequest(held, { kind: 'key', pass: 7, secretKey });
    await handleWorkerRequest(held, { kind: 'key', pass: 8, secretKey: secretKey.slice() });
    let id = 0;
    for (const c of cases) {
      let input;
      try {
        input = messageContentInput(c.message as never, bob.id, c.group as never);
      } catch (e) {
        // A group message without this node's entry is refused before any worker sees it.
        expect(c.name).toBe('group without this node');
        expect((e as Error).message).toBe(NO_GROUP_MESSAGE_KEY);
        expect(await inThread(c)).toEqual({ error: { name: 'Error', message: NO_GROUP_MESSAGE_KEY } });
        continue;
      }
      id += 1;
      const reply = await handleWorkerRequest(held, { kind: 'open', id, pass: 7, input });
      expect({ name: c.name, ...(reply as WorkerReply) }).toEqual({ name: c.name, id, ...(await inThread(c)) });
    }
    await handleWorkerRequest(held, { kind: 'close', pass: 7 });
    expect(secretKey.every((x) => x === 0)).toBe(true);
    const other = held.get(8)!.secretKey;
    await handleWorkerRequest(held, { kind: 'wipe' });
    expect(other.every((x) => x === 0)).toBe(true);
    const input = messageContentInput(cases[0].message as MeshMessageInput, bob.id, false);
    expect(await handleWorkerRequest(held, { kind: 'open', id: 99, pass: 8, input })).toEqual({
      id: 99,
      error: { name: 'MessageKeysWiped', message: 'The decryption key was wiped' },
    });
  });
});

describe('the pool of crypto workers', () => {
  it.each([
    [1, 1],
    [2, 1],
    [4, 3],
    [16, 4],
    [undefined, 1],
  ])('%s cores give %s workers', (cores, size) => expect(poolSize(cores)).toBe(size));

  async function pooled(size = 3) {
    const workers = Array.from({ length: size }, () => standInWorker());
    let next = 0;
    const pool = createCryptoPool(() => workers[next++], size);
    const service = new PqcCryptoService({ keyStore: { load: async () => bob.keys(), save: async () => undefined } });
    service.useWorkers(pool);
    return { workers, service };
  }

  it('a pass spread over the workers gives the page road\'s texts and errors, and closing zero-fills every copy', async () => {
    const { workers, service } = await pooled();
    await settle();
    const keys = await service.openMessageKeys();
    const results = await Promise.all(
      cases.map((c) =>
        (c.group
          ? keys.decryptGroupMeshMessage(c.message as GroupMessageInput, bob.id)
          : keys.decryptMeshMessage(c.message as MeshMessageInput, bob.id)
        ).then(
          (text) => ({ text }),
          (e: Error) => ({ error: { name: e.name, message: e.message } }),
        ),
      ),
    );
    for (const [i, c] of cases.entries()) expect({ name: c.name, ...results[i] }).toEqual({ name: c.name, ...(await inThread(c)) });
    const copies = workers.map((w) => [...w.keys.values()][0].secretKey);
    expect(copies.every((k) => k.length === 2400 && k.some((x) => x !== 0))).toBe(true);
    keys.close();
    await settle();
    expect(copies.every((k) => k.every((x) => x === 0))).toBe(true);
    expect(workers.every((w) => w.keys.size === 0)).toBe(true);
  });

  it.each([
    [50, 4, [[0, 13], [13, 26], [26, 38], [38, 50]]],
    [8, 3, [[0, 3], [3, 6], [6, 8]]],
    [2, 4, [[0, 1], [1, 2], [2, 2], [2, 2]]],
    [0, 2, [[0, 0], [0, 0]]],
  ])('%s messages over %s workers: runs in order, lengths within one', (count, parts, expected) => {
    expect(shares(count, parts)).toEqual(expected);
  });

  it('a whole run sent at once: one request per worker, the page road\'s texts and errors in order, copies zero-filled', async () => {
    const { workers, service } = await pooled();
    const sent = workers.map((w) => vi.spyOn(w, 'postMessage'));
    await settle();
    const keys = await service.openMessageKeys();
    const run = [...cases, ...cases];
    const results = await keys.decryptMany!(run.map((c) => ({ message: c.message, group: c.group }) as never), bob.id);
    const asPage = (r: string | Error) => (typeof r === 'string' ? { text: r } : { error: { name: r.name, message: r.message } });
    for (const [i, c] of run.entries()) expect({ name: c.name, ...asPage(results[i]) }).toEqual({ name: c.name, ...(await inThread(c)) });
    // The group message without this node's entry stays on the page: 14 of the 16 go out, 5, 5 and 4.
    const batches = sent.map((spy) => spy.mock.calls.map(([r]) => r).filter((r) => r.kind === 'open-many'));
    expect(batches.map((b) => b.map((r) => (r as { inputs: unknown[] }).inputs.length))).toEqual([[5], [5], [4]]);
    const copies = workers.map((w) => [...w.keys.values()][0].secretKey);
    keys.close();
    await settle();
    expect(copies.every((k) => k.length === 2400 && k.every((x) => x === 0))).toBe(true);
    expect(workers.every((w) => w.keys.size === 0)).toBe(true);
  });

  it('the full wipe during a whole run fails it, and a later run, with MessageKeysWiped', async () => {
    const { workers, service } = await pooled();
    await settle();
    const keys = await service.openMessageKeys();
    const run = cases.map((c) => ({ message: c.message, group: c.group }) as never);
    const opening = keys.decryptMany!(run, bob.id);
    service.clearMemoryCache();
    await expect(opening).rejects.toBeInstanceOf(MessageKeysWiped);
    await expect(keys.decryptMany!(run, bob.id)).rejects.toBeInstanceOf(MessageKeysWiped);
    await settle();
    expect(workers.every((w) => w.keys.size === 0)).toBe(true);
  });

  it('the full wipe zero-fills the copies and fails the openings still in flight', async () => {
    const { workers, service } = await pooled();
    await settle();
    const keys = await service.openMessageKeys();
    const opening = keys.decryptMeshMessage(cases[0].message as MeshMessageInput, bob.id);
    service.clearMemoryCache();
    await expect(opening).rejects.toBeInstanceOf(MessageKeysWiped);
    await expect(keys.decryptMeshMessage(cases[0].message as MeshMessageInput, bob.id)).rejects.toBeInstanceOf(MessageKeysWiped);
    await settle();
    expect(workers.every((w) => w.keys.size === 0)).toBe(true);
  });

  it.each([
    ['before the workers answered', () => [standInWorker(), standInWorker()], false],
    ['when the web view refuses a worker', () => [standInWorker(), standInWorker(true)], true],
  ])('%s a pass runs on the page\'s thread', async (_name, make, wait) => {
    const workers = make();
    let next = 0;
    const service = new PqcCryptoService({ keyStore: { load: async () => bob.keys(), save: async () => undefined } });
    service.useWorkers(createCryptoPool(() => workers[next++], 2));
    if (wait) await settle();
    const keys = await service.openMessageKeys();
    expect(keys.decryptMany).toBeUndefined();
    expect(await keys.decryptMeshMessage(cases[0].message as MeshMessageInput, bob.id)).toBe('ciao Bob, è già tardi? 🌙');
    keys.close();
    expect(workers.every((w) => w.keys.size === 0)).toBe(true);
    if (wait) expect(workers.every((w) => w.terminate.mock.calls.length === 1)).toBe(true);
  });

  describe('started on demand', () => {
    /** A service on a lazy pool of two stand-in workers, and how many workers were made. */
    function lazy(make = () => [standInWorker(), standInWorker()]) {
      const made: ReturnType<typeof standInWorker>[] = [];
      const pool = lazyCryptoPool(() => {
        const workers = make();
        made.push(...workers);
        let next = 0;
        return createCryptoPool(() => workers[next++], workers.length);
      });
      const service = new PqcCryptoService({ keyStore: { load: async () => bob.keys(), save: async () => undefined } });
      service.useWorkers(pool);
      return { service, made };
    }
    const decryptFirst = async (service: PqcCryptoService) => {
      const keys = await service.openMessageKeys();
      const onWorkers = keys.decryptMany !== undefined;
      const text = await keys.decryptMeshMessage(cases[0].message as MeshMessageInput, bob.id);
      keys.close();
      return { onWorkers, text };
    };
    const TEXT = 'ciao Bob, è già tardi? 🌙';

    it('no worker exists until asked for, and the full wipe does not start them', async () => {
      const { service, made } = lazy();
      service.clearMemoryCache();
      await settle();
      expect(made).toHaveLength(0);
      service.startWorkers();
      service.startWorkers();
      expect(made).toHaveLength(2);
    });

    it.each([
      ['started ahead, the first pass runs on the workers', true, [{ onWorkers: true, text: TEXT }]],
      ['the first pass starts them and runs on the page\'s thread, the next one on the workers', false, [
        { onWorkers: false, text: TEXT },
        { onWorkers: true, text: TEXT },
      ]],
    ])('%s', async (_name, ahead, expected) => {
      const { service, made } = lazy();
      if (ahead) service.startWorkers();
      await settle();
      const passes = [];
      for (let i = 0; i < expected.length; i++) {
        passes.push(await decryptFirst(service));
        await settle();
      }
      expect(passes).toEqual(expected);
      expect(made).toHaveLength(2);
      expect(made.every((w) => w.keys.size === 0)).toBe(true);
    });

    it('a web view without workers: every pass runs on the page\'s thread', async () => {
      const service = new PqcCryptoService({ keyStore: { load: async () => bob.keys(), save: async () => undefined } });
      service.useWorkers(lazyCryptoPool(() => undefined));
      service.startWorkers();
      await settle();
      expect(await decryptFirst(service)).toEqual({ onWorkers: false, text: TEXT });
    });
  });
});
