import { describe, expect, it } from 'vitest';
import { EarlyKey } from './earlyKey';
import type { KeyBlocks as EnvelopeKeyBlocks } from './earlyKey';

const blocks: EnvelopeKeyBlocks = { key_encapsulation: { kem_ciphertext: 'QUJD', wrap_nonce: 'bm9u', wrapped_data_key: 'REVG' }, recipients: [] };
const settled = () => new Promise((r) => setTimeout(r, 0));

describe('a key unwrapped while the envelope arrives', () => {
  const service = {};
  // What a use gets, and whether the key stays unwiped (with whoever took it first).
  it.each<[string, (early: EarlyKey) => Promise<Uint8Array | null> | null, boolean, boolean]>([
    ['taken by its service for the same key blocks', (e) => e.take(service, { ...blocks }), true, true],
    ['taken by another service', (e) => e.take({}, blocks), false, false],
    ['taken for other key blocks', (e) => e.take(service, { ...blocks, recipients: [{ kem_ciphertext: 'WFla' }] }), false, false],
    ['taken a second time', (e) => (e.take(service, blocks), e.take(service, blocks)), false, true],
    ['wiped after it was taken', (e) => (e.take(service, blocks), e.wipe(), null), false, true],
    ['taken after a wipe', (e) => (e.wipe(), e.take(service, blocks)), false, false],
  ])('%s', async (_name, use, given, kept) => {
    const key = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
    const live = new Set<{ wipe(): void }>();
    const early = new EarlyKey(service, blocks, async () => key, live);
    expect(live.size).toBe(1);
    const taken = use(early);
    await settled();
    // Only a key handed over stays; every other one is zero-filled, and none stays listed.
    expect([taken ? await taken : null, key.some((b) => b !== 0), live.size]).toEqual([given ? key : null, kept, 0]);
  });

  it('gives a copy of its own to the worker, and none once wiped or taken before it was unwrapped', async () => {
    const key = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
    let unwrapped!: (k: Uint8Array) => void;
    const make = () => new EarlyKey(service, blocks, () => new Promise<Uint8Array>((r) => (unwrapped = r)), new Set());
    const early = make();
    const copy = early.copy();
    unwrapped(key);
    const given = await copy;
    expect([given, given === key]).toEqual([key, false]);
    for (const end of [(e: EarlyKey) => e.wipe(), (e: EarlyKey) => void e.take(service, blocks)]) {
      const ended = make();
      const late = ended.copy();
      end(ended);
      unwrapped(key.slice());
      expect(await late).toBeNull();
    }
  });

  it('is not handed over where the unwrapping failed', async () => {
    const early = new EarlyKey({}, blocks, async () => Promise.reject(new Error('no key')), new Set());
    expect(await early.take(early['owner'], blocks)).toBeNull();
  });
});
