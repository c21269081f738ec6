// Starts the stand-in core as its own process in test mode on a free loopback port.

import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export interface CoreProcess {
  url: string;
  /** The newest enrolment token the core issued for an e-mail address. */
  enrollToken(email: string): Promise<string>;
  stop(): Promise<void>;
}

export async function startCoreProcess(): Promise<CoreProcess> {
  const child = spawn(
    resolve(repoRoot, 'node_modules/.bin/tsx'),
    [resolve(repoRoot, 'core/src/main.ts'), '--test', '--host', '127.0.0.1', '--port', '0'],
    { cwd: repoRoot, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  const url = await new Promise<string>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the core did not start in time:\n${output}`)), 30_000);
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
      fail(new Error(`the core exited with ${code}:\n${output}`));
    });
  });
  return {
    url,
    async enrollToken(email) {
      const reply = await fetch(`${url}/__test/enroll-tokens?email=${encodeURIComponent(email)}`);
      const body = (await reply.json()) as { tokens: Array<{ token: string }> };
      if (!body.tokens?.length) throw new Error(`no enrolment token for ${email}`);
      return body.tokens[0].token;
    },
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once('exit', () => done());
        child.kill('SIGTERM');
      }),
  };
}
