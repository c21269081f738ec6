import { buildCore, type CoreOptions } from '../src/server';
import { tokenReader, type StartedCore } from './process';

export * from './client';
export { CORE_START_DEADLINE_MS, startCore, type StartedCore } from './process';
export * as pqc from './crypto';

/** The same core inside the calling process: quicker to start, for the core's own tests. */
export async function startCoreInProcess(options: CoreOptions = {}): Promise<StartedCore & { built: ReturnType<typeof buildCore> }> {
  const built = buildCore({ testMode: true, log: () => {}, ...options });
  await built.app.listen({ host: '127.0.0.1', port: 0 });
  const address = built.app.server.address();
  const url = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  return { url, built, enrollToken: tokenReader(url), stop: () => built.app.close() };
}
