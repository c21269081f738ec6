import { describe, expect, it } from 'vitest';
import { runVaultLock, type VaultLockSteps } from './vaultLock';

type Native = 'ok' | 'rejects' | 'throws';

function steps(o: { call: { id: string } | null; nodeId: string; cancel?: Native; hangup?: Native }) {
  const log: string[] = [];
  const native = (name: string, how: Native = 'ok') => () => {
    log.push(name);
    if (how === 'throws') throw new Error(name + ' failed');
    return how === 'rejects' ? Promise.reject(new Error(name + ' refused')) : Promise.resolve();
  };
  const s: VaultLockSteps = {
    cancelRecording: native('cancelRecording', o.cancel),
    heldCall: () => o.call,
    nodeId: () => o.nodeId,
    hangup: (callId, nodeId) => native(`hangup ${callId} ${nodeId}`, o.hangup)(),
    clearCall: () => log.push('clearCall'),
    closePreview: () => log.push('closePreview'),
    closeDialogs: () => log.push('closeDialogs'),
    clearDecryptedTexts: () => log.push('clearDecryptedTexts'),
    clearMemory: () => log.push('clearMemory'),
    setLocked: () => log.push('setLocked'),
  };
  return { s, log };
}

const WIPE = ['clearCall', 'closePreview', 'closeDialogs', 'clearDecryptedTexts', 'clearMemory', 'setLocked'];

describe('locking the vault', () => {
  it.each<[string, Parameters<typeof steps>[0], string[]]>([
    ['no call', { call: null, nodeId: 'n1' }, ['cancelRecording', ...WIPE]],
    ['a held call is hung up first', { call: { id: 'c1' }, nodeId: 'n1' }, ['cancelRecording', 'hangup c1 n1', ...WIPE]],
    ['no hang-up without a node id', { call: { id: 'c1' }, nodeId: '' }, ['cancelRecording', ...WIPE]],
    ['a refused recording cancel', { call: { id: 'c1' }, nodeId: 'n1', cancel: 'rejects' }, ['cancelRecording', 'hangup c1 n1', ...WIPE]],
    ['a recording cancel that throws', { call: null, nodeId: 'n1', cancel: 'throws' }, ['cancelRecording', ...WIPE]],
    ['a failing hang-up', { call: { id: 'c1' }, nodeId: 'n1', hangup: 'throws' }, ['cancelRecording', 'hangup c1 n1', ...WIPE]],
  ])('%s', async (_name, o, expected) => {
    const { s, log } = steps(o);
    runVaultLock(s);
    // Everything has happened before any native answer: the lock screen shows at once.
    expect(log).toEqual(expected);
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(expected);
  });
});
