// A key record store in memory, standing in for the secure store in tests and benchmarks (it
// imports no test runner, so a benchmark run by tsx can use it too).

import type { PqcKeys } from '../../bridge/nativeBridge';
import type { KeyRecordStore } from '../pqcKeys';

export interface MemoryKeyStore extends KeyRecordStore {
  /** The stored record (null until the first save). */
  record: PqcKeys | null;
  /** How many times a record was saved. */
  saves: number;
}

/** Each load hands out a copy, as reading the store again would. */
export function memoryKeyStore(initial: PqcKeys | null = null): MemoryKeyStore {
  const store: MemoryKeyStore = {
    record: initial,
    saves: 0,
    load: async () => (store.record ? { ...store.record } : null),
    save: async (keys) => {
      store.saves += 1;
      store.record = keys;
    },
  };
  return store;
}
