import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { dirname, resolve } from 'node:path';
import { buildCore, type CoreOptions } from '../src/server';
import { CoreHttp, q } from './client';

export * from './client';
export * as pqc from './crypto';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export interface StartedCore {
  /** Base URL, for example http://127.0.0.1:40123 */
  url: string;
  /** The newest enrolment token the core issued for an e-mail address. */
  enrollToken(email: string): Promise<string>;
  stop(): Promise<void>;
}

async function tokenReader(url: string) {
  return async (email: string) => {
    const r = await new CoreHttp(url).ok('GET', `/__test/enroll-tokens${q({ email })}`);
    if (!r.tokens.length) throw new Error(`no enrolment token issued for ${email}`);
    return r.tokens[0].token as string;
  };
}

/**
 * Starts the core as its own process in test mode (fresh temporary database, control routes)
 * on a free loopback port. `staticDir` serves a built page from the same origin.
 */
export async function startCore(opts: { staticDir?: string; allowOrigins?: string[] } = {}): Promise<StartedCore> {
  const args = [resolve(repoRoot, 'core/src/main.ts'), '--test', '--port', '0'];
  if (opts.staticDir) args.push('--static', opts.staticDir);
  for (const o of opts.allowOrigins ?? []) args.push('--allow-origin', o);
  const child = spawn(resolve(repoRoot, 'node_modules/.bin/tsx'), args, { cwd: repoRoot, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const url = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`core did not start in time:\n${output}`)), 30000);
    child.stdout.on('data', (d: Buffer) => {
      output += d.toString();
      const m = /listening on (http:\/\/\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.stderr.on('data', (d: Buffer) => (output += d.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`core exited with ${code}:\n${output}`));
    });
  });
  return {
    url,
    enrollToken: await tokenReader(url),
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once('exit', () => done());
        child.kill('SIGTERM');
      }),
  };
}

/** The same core inside the calling process: quicker to start, for the core's own tests. */
export async function startCoreInProcess(options: CoreOptions = {}): Promise<StartedCore & { built: ReturnType<typeof buildCore> }> {
  const built = buildCore({ testMode: true, log: () => {}, ...options });
  await built.app.listen({ host: '127.0.0.1', port: 0 });
  const address = built.app.server.address();
  const url = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  return { url, built, enrollToken: await tokenReader(url), stop: () => built.app.close() };
}
