import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { MessageKeysWiped, NO_GROUP_MESSAGE_KEY, PqcCryptoService, type MessageKeys } from './pqcCrypto';
import { useNobleAesOnly } from '../cipher/aesGcm';
import { alice, bob, carol, node, startNodes, verifies } from './testing/pqcNodes';

beforeAll(startNodes);
afterEach(() => vi.restoreAllMocks());

describe('1:1 messages', () => {
  it('reach the recipient and the sender, and nobody else', async () => {
    const text = 'Ciao Bob — “riservato” ✓';
    const payload = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, text);
    expect(Object.keys(payload)).toEqual([
      'kem_algorithm',
      'kem_ciphertext',
      'wrap_nonce',
      'wrapped_key',
      'content_nonce',
      'ciphertext',
      'sender_kem_ciphertext',
      'sender_wrap_nonce',
      'sender_wrapped_key',
      'signature',
    ]);
    expect(base64ToBytes(payload.kem_ciphertext).length).toBe(1088);
    expect(base64ToBytes(payload.wrapped_key).length).toBe(48);
    expect(await verifies(alice, payload.signature, `VL-MESH:${alice.id}:${bob.id}:${payload.ciphertext}`)).toBe(true);

    const received = { ...payload, sender_node_id: alice.id };
    expect(await bob.service.decryptMeshMessage(received, bob.id)).toBe(text);
    expect(await alice.service.decryptMeshMessage(received, alice.id)).toBe(text);
    await expect(carol.service.decryptMeshMessage(received, carol.id)).rejects.toThrow();

    const withoutTwins: Partial<typeof received> = { ...received };
    delete withoutTwins.sender_kem_ciphertext;
    delete withoutTwins.sender_wrap_nonce;
    delete withoutTwins.sender_wrapped_key;
    await expect(alice.service.decryptMeshMessage(withoutTwins as typeof received, alice.id)).rejects.toThrow();
    expect(await bob.service.decryptMeshMessage(withoutTwins as typeof received, bob.id)).toBe(text);
  });

  it('a note to oneself opens without the twins', async () => {
    const payload = await alice.service.encryptMeshPayload(alice.id, alice.id, (await alice.keys()).kemPublicKey, 'memo');
    const { sender_kem_ciphertext: _a, sender_wrap_nonce: _b, sender_wrapped_key: _c, ...plain } = payload;
    expect(await alice.service.decryptMeshMessage({ ...plain, sender_node_id: alice.id }, alice.id)).toBe('memo');
  });
});

describe('group messages', () => {
  it('wrap for this node first, skip keyless and repeated entries, and refuse non-members', async () => {
    const [bobKey, carolKey] = [(await bob.keys()).kemPublicKey, (await carol.keys()).kemPublicKey];
    const members = [
      { node_id: bob.id, kem_public_key: bobKey },
      { node_id: alice.id, kem_public_key: carolKey }, // the sender again, with a foreign key
      { node_id: 'node-d' }, // no key
      { kem_public_key: carolKey }, // no id
      { node_id: bob.id, kem_public_key: carolKey }, // repeated id: the first entry wins
    ];
    const payload = await alice.service.encryptGroupMeshPayload('g1', alice.id, members, 'agli amici');
    expect(Object.keys(payload)).toEqual(['kem_algorithm', 'content_nonce', 'ciphertext', 'recipients', 'signature']);
    expect(payload.recipients.map((r) => r.node_id)).toEqual([alice.id, bob.id]);
    expect(await verifies(alice, payload.signature, `VL-GROUP-MESH:g1:${alice.id}:${payload.ciphertext}`)).toBe(true);

    expect(await alice.service.decryptGroupMeshMessage(payload, alice.id)).toBe('agli amici');
    expect(await bob.service.decryptGroupMeshMessage(payload, bob.id)).toBe('agli amici');
    await expect(carol.service.decryptGroupMeshMessage(payload, carol.id)).rejects.toThrow(NO_GROUP_MESSAGE_KEY);
    await expect(
      bob.service.decryptGroupMeshMessage({ ...payload, recipients: 'broken' }, bob.id),
    ).rejects.toThrow(NO_GROUP_MESSAGE_KEY);
  });

  it('with no members has the sender alone', async () => {
    const payload = await alice.service.encryptGroupMeshPayload('g2', alice.id, [], 'solo');
    expect(payload.recipients.map((r) => r.node_id)).toEqual([alice.id]);
    expect(await alice.service.decryptGroupMeshMessage(payload, alice.id)).toBe('solo');
  });
});

describe('message contents on both AES-GCM roads', () => {
  /** Runs `make` with the platform's random source replaced by a fixed byte stream. */
  async function seeded<T>(make: () => Promise<T>): Promise<T> {
    let next = 1;
    const random = vi.spyOn(globalThis.crypto, 'getRandomValues').mockImplementation((arr: ArrayBufferView) => {
      const bytes = new Uint8Array(arr.buffer, arr.byteOffset, arr.byteLength);
      for (let i = 0; i < bytes.length; i += 1) bytes[i] = (next = (next * 1103515245 + 12345) >>> 0) >>> 24;
      return arr;
    });
    try {
      return await make();
    } finally {
      random.mockRestore();
    }
  }
  afterEach(() => useNobleAesOnly(false));

  // A short text and an attachment-sized one (the web crypto road takes any size; the large one
  // also crosses the noble code's internal blocks).
  it.each([
    ['a short text', 'ciao 👋'],
    ['an attachment', JSON.stringify({ filename: 'a.bin', mimeType: 'application/octet-stream', size: 1, base64: 'QUJD'.repeat(70_000) })],
  ])('%s: 1:1 and group payloads are the same bytes, and each road opens the other\'s', async (_name, text) => {
    const bobKey = (await bob.keys()).kemPublicKey;
    const members = [{ node_id: bob.id, kem_public_key: bobKey }];
    const made = [];
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      made.push({
        mesh: await seeded(() => alice.service.encryptMeshPayload(alice.id, bob.id, bobKey, text)),
        group: await seeded(() => alice.service.encryptGroupMeshPayload('g', alice.id, members, text)),
      });
    }
    expect(made[0]).toEqual(made[1]);
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      for (const { mesh, group } of made) {
        expect(await bob.service.decryptMeshMessage({ ...mesh, sender_node_id: alice.id }, bob.id)).toBe(text);
        expect(await bob.service.decryptGroupMeshMessage(group, bob.id)).toBe(text);
      }
    }
  });

  it('a damaged content fails on both roads with the cipher library\'s error', async () => {
    const payload = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, 'integro');
    const sealed = base64ToBytes(payload.ciphertext);
    sealed[0] ^= 1;
    const broken = { ...payload, ciphertext: bytesToBase64(sealed) };
    const errors = [];
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      errors.push(await bob.service.decryptMeshMessage(broken, bob.id).catch((e: Error) => e.message));
    }
    expect(errors[0]).toBe(errors[1]);
    expect(errors[0]).not.toBe('integro');
  });
});

describe('damaged key fields and contents', () => {
  afterEach(() => useNobleAesOnly(false));
  const flip = (b64: string, at = 0) => {
    const bytes = base64ToBytes(b64);
    bytes[at] ^= 1;
    return bytesToBase64(bytes);
  };
  const cut = (b64: string, length: number) => bytesToBase64(base64ToBytes(b64).subarray(0, length));

  // Each fails on the web crypto road exactly as on the noble road, in the noble code's words.
  it.each([
    ['a changed KEM ciphertext (another shared secret)', { kem_ciphertext: (p: string) => flip(p, 40) }],
    ['a KEM ciphertext cut short', { kem_ciphertext: (p: string) => cut(p, 1000) }],
    ['a changed wrapped key', { wrapped_key: (p: string) => flip(p) }],
    ['a wrapped key without its tag', { wrapped_key: (p: string) => cut(p, 32) }],
    ['a wrap nonce of 8 bytes', { wrap_nonce: (p: string) => cut(p, 8) }],
    ['a changed content nonce', { content_nonce: (p: string) => flip(p) }],
    ['a content without its tag', { ciphertext: (p: string) => cut(p, 4) }],
  ] as const)('%s', async (_name, damage) => {
    const payload = await alice.service.encryptMeshPayload(alice.id, bob.id, (await bob.keys()).kemPublicKey, 'integro');
    const broken: Record<string, string> = { ...payload };
    for (const [field, change] of Object.entries(damage)) broken[field] = change(broken[field]);
    const errors = [];
    for (const noble of [false, true]) {
      useNobleAesOnly(noble);
      errors.push(await bob.service.decryptMeshMessage(broken as unknown as typeof payload, bob.id).then((text) => `opened: ${text}`, (e: Error) => e.message));
    }
    expect(errors[0]).not.toMatch(/^opened/);
    expect(errors[0]).toBe(errors[1]);
  });
});

describe('decryption keys held for a pass', () => {
  /** A node whose store counts its reads. */
  async function counted() {
    const n = node('node-p', await bob.keys());
    return { ...n, load: vi.spyOn(n.store, 'load') };
  }
  const messagesFor = async (count: number) => {
    const bobKey = (await bob.keys()).kemPublicKey;
    const out = [];
    for (let i = 0; i < count; i += 1) out.push({ ...(await alice.service.encryptMeshPayload(alice.id, bob.id, bobKey, `n. ${i}`)), sender_node_id: alice.id });
    return out;
  };

  it('read the key record once for many messages, 1:1 and group', async () => {
    const n = await counted();
    const group = await alice.service.encryptGroupMeshPayload('g', alice.id, [{ node_id: bob.id, kem_public_key: (await bob.keys()).kemPublicKey }], 'gruppo');
    const keys = await n.service.openMessageKeys();
    const texts = [];
    for (const m of await messagesFor(3)) texts.push(await keys.decryptMeshMessage(m, bob.id));
    texts.push(await keys.decryptGroupMeshMessage(group, bob.id));
    await expect(keys.decryptGroupMeshMessage(group, carol.id)).rejects.toThrow(NO_GROUP_MESSAGE_KEY);
    keys.close();
    expect(texts).toEqual(['n. 0', 'n. 1', 'n. 2', 'gruppo']);
    expect(n.load).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['closing them', (_s: PqcCryptoService, keys: MessageKeys) => keys.close()],
    ['the full wipe (lock, logout, forgetting the node)', (s: PqcCryptoService) => s.clearMemoryCache()],
  ])('%s zero-fills the decoded secret key, and later use fails', async (_name, end) => {
    const n = await counted();
    const [message] = await messagesFor(1);
    const fill = vi.spyOn(Uint8Array.prototype, 'fill');
    const keys = await n.service.openMessageKeys();
    expect(await keys.decryptMeshMessage(message, bob.id)).toBe('n. 0');
    const decoded = fill.mock.contexts.length;
    end(n.service, keys);
    const wiped = fill.mock.contexts.slice(decoded).map((arr) => arr as Uint8Array);
    fill.mockRestore();
    expect(wiped.some((arr) => arr.length === 2400 && arr.every((b) => b === 0))).toBe(true);
    await expect(keys.decryptMeshMessage(message, bob.id)).rejects.toBeInstanceOf(MessageKeysWiped);
    // A single decryption reads and wipes on its own, untouched by the earlier wipe.
    expect(await n.service.decryptMeshMessage(message, bob.id)).toBe('n. 0');
  });

  it('closing a preview (the wipe of decrypted files) leaves a running pass its key', async () => {
    const n = await counted();
    const [first, second] = await messagesFor(2);
    const keys = await n.service.openMessageKeys();
    expect(await keys.decryptMeshMessage(first, bob.id)).toBe('n. 0');
    n.service.clearDecryptedFiles();
    expect(await keys.decryptMeshMessage(second, bob.id)).toBe('n. 1');
    keys.close();
  });
});
