// Starts the core as its own process in test mode, the way it runs for the page: a fresh
// temporary database and the control routes, on a free loopback port.

import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/** A busy machine may need a minute to start tsx and the core: a generous deadline on its "listening" line. */
export const CORE_START_DEADLINE_MS = 120_000;

export interface StartedCore {
  /** Base URL, for example http://127.0.0.1:40123 */
  url: string;
  /** The newest enrolment token the core issued for an e-mail address. */
  enrollToken(email: string): Promise<string>;
  stop(): Promise<void>;
}

/** Reads the newest enrolment token of an address from a core in test mode. */
export function tokenReader(url: string) {
  return async (email: string): Promise<string> => {
    const reply = await fetch(`${url}/__test/enroll-tokens?email=${encodeURIComponent(email)}`);
    const body = (await reply.json()) as { tokens?: Array<{ token: string }> };
    if (!body.tokens?.length) throw new Error(`no enrolment token issued for ${email}`);
    return body.tokens[0].token;
  };
}

/** `staticDir` serves a built page from the same origin; `allowOrigins` admits other page origins. */
export async function startCore(opts: { staticDir?: string; allowOrigins?: string[] } = {}): Promise<StartedCore> {
  const args = [resolve(repoRoot, 'core/src/main.ts'), '--test', '--host', '127.0.0.1', '--port', '0'];
  if (opts.staticDir) args.push('--static', opts.staticDir);
  for (const o of opts.allowOrigins ?? []) args.push('--allow-origin', o);
  const child = spawn(resolve(repoRoot, 'node_modules/.bin/tsx'), args, { cwd: repoRoot, stdio: ['ignore', 'pipe', 'pipe'] });
  const started = Date.now();
  let output = '';
  const url = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      fail(new Error(`the core did not start in ${CORE_START_DEADLINE_MS} ms:\n${output}`));
    }, CORE_START_DEADLINE_MS);
    child.stdout.on('data', (d: Buffer) => {
      output += d.toString();
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (found) {
        clearTimeout(timer);
        ok(found[1]);
      }
    });
    child.stderr.on('data', (d: Buffer) => (output += d.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`the core exited with ${code} after ${Date.now() - started} ms:\n${output}`));
    });
  });
  return {
    url,
    enrollToken: tokenReader(url),
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once('exit', () => done());
        child.kill('SIGTERM');
      }),
  };
}
