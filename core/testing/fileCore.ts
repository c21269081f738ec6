// What the tests of one file share: the core, started in process before the file's own set-up
// and stopped after its tests, and the accounts made on it before the tests.

import { afterAll, beforeAll } from 'vitest';
import type { CoreOptions } from '../src/server';
import { accountsWithNodes, startCoreInProcess } from './index';

type InProcessCore = Awaited<ReturnType<typeof startCoreInProcess>>;

/**
 * Stands for an object that exists only once the set-up has run: every read and write goes to
 * what `current` gives at that moment, so a test file can name it at its top.
 */
function madeLater<T extends object>(current: () => T): T {
  return new Proxy({} as T, {
    get(_, key) {
      const target = current();
      const value = Reflect.get(target, key, target);
      return typeof value === 'function' ? value.bind(target) : value;
    },
    set: (_, key, value) => Reflect.set(current(), key, value),
  });
}

/** Call at the top of a test file, before its own `beforeAll`; the result reads the started core. */
export function coreForFile(options: CoreOptions = {}): InProcessCore {
  let started: InProcessCore | undefined;
  beforeAll(async () => {
    started = await startCoreInProcess(options);
  });
  afterAll(() => started?.stop());
  return madeLater(() => {
    if (!started) throw new Error('the core of this test file is not started yet');
    return started;
  });
}

/**
 * Accounts with one enrolled node each and the given friendships (as `accountsWithNodes` makes
 * them), made on `core` before the tests of the file or of the `describe` it is called in; call
 * after `coreForFile`. The users and nodes can be named at once and read once the set-up has run.
 */
export function accountsForFile(core: { url: string }, names: string[], friendships: [number, number][] = []) {
  let made: Awaited<ReturnType<typeof accountsWithNodes>> | undefined;
  beforeAll(async () => {
    made = await accountsWithNodes(core.url, names, friendships);
  });
  const ready = () => {
    if (!made) throw new Error('the accounts of this test file are not made yet');
    return made;
  };
  return {
    users: names.map((_, i) => madeLater(() => ready().users[i])),
    nodes: names.map((_, i) => madeLater(() => ready().nodes[i])),
  };
}
