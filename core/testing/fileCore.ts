// The core that the tests of one file share: started in process before the file's own set-up
// and stopped after its tests.

import { afterAll, beforeAll } from 'vitest';
import type { CoreOptions } from '../src/server';
import { startCoreInProcess } from './index';

type InProcessCore = Awaited<ReturnType<typeof startCoreInProcess>>;

/** Call at the top of a test file, before its own `beforeAll`; the result reads the started core. */
export function coreForFile(options: CoreOptions = {}): InProcessCore {
  let started: InProcessCore | undefined;
  beforeAll(async () => {
    started = await startCoreInProcess(options);
  });
  afterAll(() => started?.stop());
  return new Proxy({} as InProcessCore, {
    get(_, key) {
      if (!started) throw new Error('the core of this test file is not started yet');
      return Reflect.get(started, key);
    },
  });
}
