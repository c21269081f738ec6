import { beforeAll, describe, expect, it } from 'vitest';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { runAdmin } from '../src/admin';
import { buildCore } from '../src/server';
import { pqc, q, TestUser, type TestNode } from '../testing';
import { accountsForFile, coreForFile } from '../testing/fileCore';

const core = coreForFile();
const { users: [alice], nodes: [a1, b] } = accountsForFile(core, ['alice', 'bob']);
let a2: TestNode;
beforeAll(async () => {
  a2 = await alice.enrol('alice-2');
});

const admin = (...argv: string[]) => runAdmin(core.built.core.db, argv) as Record<string, any>;
const pending = async (node: TestNode) => (await node.http.ok('GET', `/api/quorum/my-pending${q({ node_id: node.id })}`)).pending_requests;

describe('admin command: quorum requests', () => {
  it('creates a request for every node of the account by default, which its nodes see and vote on', async () => {
    const made = admin('quorum-request', '--email', alice.email.toUpperCase(), '--required', '2', '--policy', 'Rilascio', '--action', 'Deploy prod', '--caller-ip', '10.1.2.3', '--hostname', 'ci');
    expect(made).toMatchObject({ request_status: 'pending', total_approvers: 2, required_approvals: 2, approvals_count: 0, policy_name: 'Rilascio' });
    for (const node of [a1, a2]) {
      const [mine] = await pending(node);
      expect(mine).toMatchObject({ request_id: made.request_id, node_id: node.id, action_summary: 'Deploy prod', context_metadata: { caller_ip: '10.1.2.3', hostname: 'ci' } });
      const vote = await node.http.ok('POST', `/api/quorum/requests/${made.request_id}/sign-node`, {
        node_id: node.id, decision: 'approve', ml_dsa_65_signature: pqc.sign(node.keys, mine.canonical_approve_transcript), biometric_verified: true,
      });
      expect(vote.approvals_count).toBe(node === a1 ? 1 : 2);
    }
    expect(admin('quorum-status', made.request_id)).toMatchObject({ request_status: 'approved', approvals_count: 2 });
    expect(await pending(b)).toEqual([]);
  });

  it('takes only the named nodes, and refuses nodes of another account, unknown accounts and impossible quorums', async () => {
    const made = admin('quorum-request', '--email', alice.email, '--node', a2.id, '--biometric', '--expires', '60');
    expect(made.total_approvers).toBe(1);
    expect(await pending(a1)).toEqual([]);
    expect((await pending(a2))[0]).toMatchObject({ request_id: made.request_id, require_biometric: true });
    expect(() => admin('quorum-request', '--email', alice.email, '--node', b.id)).toThrow(/another account/);
    expect(() => admin('quorum-request', '--email', 'nobody@example.test')).toThrow(/no account/);
    expect(() => admin('quorum-request', '--email', alice.email, '--required', '3')).toThrow(/from 1 to 2/);
    expect(() => admin('quorum-request', '--node', a1.id)).toThrow(/--email is required/);
    expect(() => admin('quorum-status', 'missing')).toThrow(/unknown request/);
  });

  it('works as a command beside a running core on the same data folder', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'velmora-admin-'));
    let lastToken = '';
    const running = buildCore({ dataDir: dir, log: (line) => (lastToken = line.split(' ').pop() ?? '') });
    try {
      await running.app.listen({ host: '127.0.0.1', port: 0 });
      const url = `http://127.0.0.1:${(running.app.server.address() as { port: number }).port}`;
      const u = await TestUser.register(url);
      u.enrollToken = async () => lastToken;
      const node = await u.enrol('cli-pc');
      const run = promisify(execFile);
      const root = resolve(__dirname, '../..');
      const { stdout } = await run(resolve(root, 'node_modules/.bin/tsx'), ['core/src/admin.ts', '--data', dir, 'quorum-request', '--email', u.email, '--policy', 'Da riga di comando'], { cwd: root });
      const made = JSON.parse(stdout);
      const [mine] = await pending(node);
      expect(mine).toMatchObject({ request_id: made.request_id, policy_name: 'Da riga di comando' });
    } finally {
      await running.app.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
