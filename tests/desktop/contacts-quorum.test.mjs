// Contacts and quorum approvals in the real desktop program under Xvfb against the stand-in core:
// another account (the core's test client) sends a friend request that is accepted in the window,
// whose contacts dialog copies the own handle to the desktop's clipboard;
// quorum requests made with the core's admin command are approved and vetoed with the vault PIN,
// with signatures the core verifies; tampered transcripts are refused before anything is signed.
//
//   node --import tsx --test tests/desktop/contacts-quorum.test.mjs

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { TestUser } from '../../core/testing/index.ts';
import { Desktop, waitFor } from './driver.mjs';
import { buildProgram, CORE, coreCall, pageOf, registerUser, root, startCore } from './road.mjs';

const PIN = '481516';
const BROKEN = 'Trascrizione crittografica Quorum non integra.';

let dataDir;
let core;
let desk;
let app;
let page;
let user;
let nodeId;

const requests = async () => (await coreCall('GET', '/__test/requests')).requests;
const clearRequests = () => coreCall('DELETE', '/__test/requests');
const text = (css) => app.exec('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css);
const click = async (css) => app.click(await app.find(css));
const shown = (css) => app.exec('return !!document.querySelector(arguments[0])', css);
const waitText = (css, expected, what) =>
  waitFor(async () => {
    const t = await text(css);
    return t !== null && (expected instanceof RegExp ? expected.test(t) : t.includes(expected));
  }, { what, timeout: 20000 });

async function admin(...args) {
  const { stdout } = await promisify(execFile)(path.join(root, 'node_modules/.bin/tsx'), ['core/src/admin.ts', '--data', dataDir, ...args], { cwd: root });
  return JSON.parse(stdout);
}

const quorumState = async (id) => (await coreCall('GET', `/__test/quorum-requests/${id}`)).request;

/** Presses approve or reject and confirms with the vault PIN. */
async function voteWithPin(button) {
  await click(`[data-testid="quorum-${button}"]`);
  await page.shows('quorum-pin-form');
  await page.fill('input[name="quorumPin"]', PIN);
  await page.submit('quorum-pin-form');
}

before(async () => {
  const binary = buildProgram();
  dataDir = await mkdtemp(path.join(tmpdir(), 'velmora-e2e-core-'));
  core = await startCore({ dataDir });
  user = await registerUser('contacts quorum password');
  desk = await Desktop.start({ binary });
  app = await desk.launch();
  page = pageOf(app);
  nodeId = (await page.setUpNode(user, 'Quorum Desk', PIN)).node_id;
});

after(async () => {
  await desk?.stop();
  await core?.stop();
  if (dataDir) await rm(dataDir, { recursive: true, force: true });
});

test('a friend request from another account is counted on the home screen and accepted in the window', async () => {
  const other = await TestUser.register(CORE, { first_name: 'Ada', last_name: 'Remote' });
  const otherNode = await other.enrol('ada-remote-pc');
  await other.http.ok('POST', '/api/friends/request', { nickname: `@${user.nickname}` });

  // The friends poll (8 s) brings the request: the amber chip on the home button.
  await waitText('[data-testid="friends-request-chip"]', '1', 'the request chip');
  assert.match(await text('[data-testid="friends-button"]'), /\(0\)/);

  await click('[data-testid="friends-button"]');
  await page.shows('friends-dialog');

  // The own handle goes to the desktop's clipboard; the button says so for 2 s.
  await click('[data-testid="copy-handle"]');
  await waitText('[data-testid="copy-handle"]', 'Copiato', 'the copied badge');
  assert.equal(await desk.clipboardText(), `@${user.nickname}`);
  await waitText('[data-testid="copy-handle"]', /^\s*Copia\s*$/, 'the copy button again');
  await click('[data-testid="tab-received"]');
  await waitText('[data-testid="request-row"]', `@${other.nickname}`, 'the received request');
  await click('[data-testid="request-accept"]');

  await waitFor(async () => !(await shown('[data-testid="friends-request-chip"]')), { what: 'the chip to go' });
  assert.match(await text('[data-testid="friends-button"]'), /\(1\)/);
  const friends = await other.http.ok('GET', '/api/friends/list');
  assert.equal(friends.friends.length, 1);

  // The contact's node reaches the peer list: its chat button opens its chat.
  await click('[data-testid="tab-contacts"]');
  await waitText('[data-testid="contact-row"]', `@${other.nickname}`, 'the contact');
  await waitFor(() => app.exec('const b = document.querySelector(\'[data-testid="contact-chat"]\'); return !!b && !b.disabled'), {
    what: 'the contact\'s node in the peer list',
    timeout: 20000,
  });
  await click('[data-testid="contact-chat"]');
  await waitFor(async () => !(await shown('[data-testid="friends-dialog"]')), { what: 'the dialog to close' });
  assert.equal(await shown('[data-testid="home-screen"]'), false, 'the chat section is shown');
  await waitText('[data-testid="conversation-title"]', otherNode.name, "the contact's chat");
  assert.ok(
    await app.exec(`return [...document.querySelectorAll('[data-testid="chat-list"] [data-testid="row-name"]')].some((e) => e.textContent === ${JSON.stringify(otherNode.name)})`),
    'the contact is in the chat list',
  );
});

test('the window votes on quorum requests with signatures the core verifies', async (t) => {
  let first;
  let second;
  let third;

  await t.test('a request made with the admin command opens the modal', async () => {
    first = await admin('quorum-request', '--email', user.email, '--policy', 'Rilascio firmware', '--action', 'Firma build 7', '--biometric', '--caller-ip', '10.9.8.7', '--hostname', 'ci-runner');
    assert.equal(first.total_approvers, 1);
    await page.shows('quorum-modal');
    await waitText('[data-testid="quorum-policy"]', 'Rilascio firmware', 'the policy in the modal');
    assert.match(await text('[data-testid="quorum-modal"]'), /10\.9\.8\.7 \(ci-runner\)/);
    assert.match(await text('[data-testid="quorum-badge"]'), /0\/1/);
  });

  await t.test('approving with the vault PIN sends a verified signature; a veto shows its banner', async () => {
    second = (await coreCall('POST', '/__test/quorum-requests', { node_ids: [nodeId], policy_name: 'Secondo' })).request;
    third = (await coreCall('POST', '/__test/quorum-requests', { node_ids: [nodeId], policy_name: 'Terzo' })).request;
    await clearRequests();
    await voteWithPin('approve');
    await waitText('[data-testid="quorum-banner"]', 'Quorum Post-Quantum raggiunto (1/1). Operazione autorizzata.', 'the approval banner');
    const votes = (await requests()).filter((r) => r.path.endsWith('/sign-node'));
    assert.deepEqual(votes.map((r) => [r.status, r.body.decision, r.body.biometric_verified, r.body.node_id]), [[200, 'approve', true, nodeId]]);
    assert.equal((await quorumState(first.request_id)).request_status, 'approved');
    assert.equal((await admin('quorum-status', first.request_id)).approvals_count, 1);

    await waitText('[data-testid="quorum-policy"]', 'Secondo', 'the next request');
    await voteWithPin('reject');
    await waitText('[data-testid="quorum-banner"]', 'Veto firmato in ML-DSA-65 registrato.', 'the veto banner');
    assert.equal((await quorumState(second.request_id)).request_status, 'rejected');
    await waitText('[data-testid="quorum-policy"]', 'Terzo', 'the third request');
    // The banner goes after 3 s.
    await waitFor(async () => !(await shown('[data-testid="quorum-banner"]')), { what: 'the banner to go' });
  });

  await t.test('tampered transcripts are refused before anything is signed or sent', async () => {
    const base = (await coreCall('GET', `/__test/quorum-requests/${third.request_id}`)).request;
    const T = 'VELWARD-PQC-NODE-VOTE-V1';
    const other = 'ffffffff-0000-4000-8000-000000000000';
    const cases = [
      ['another node', { node_id: other, canonical_approve_transcript: `${T}|request=forged-1|node=${other}|action=x|decision=approve` }],
      ['the wrong decision', { node_id: nodeId, canonical_approve_transcript: `${T}|request=forged-2|node=${nodeId}|action=x|decision=reject` }],
      ['the node without its bar', { node_id: nodeId, canonical_approve_transcript: `${T}|request=forged-3|action=x|node=${nodeId}decision=approve` }],
    ];
    for (const [i, [name, change]] of cases.entries()) {
      const forged = { ...base, request_id: `forged-${i + 1}`, policy_name: `Falsa ${i + 1}`, node_name: 'Quorum Desk', remaining_secs: 99, ...change };
      await coreCall('DELETE', '/__test/faults');
      await coreCall('POST', '/__test/faults', { method: 'GET', path: '/api/quorum/my-pending', status: 200, body: { pending_requests: [forged] } });
      await waitText('[data-testid="quorum-policy"]', `Falsa ${i + 1}`, `the forged request (${name})`);
      await clearRequests();
      await voteWithPin('approve');
      await waitText('[data-testid="quorum-error"]', BROKEN, `the refusal (${name})`);
      assert.deepEqual((await requests()).filter((r) => r.path.includes('/sign-node')), [], `nothing sent for ${name}`);
    }
    await coreCall('DELETE', '/__test/faults');
    await waitText('[data-testid="quorum-policy"]', 'Terzo', 'the real request again');
  });

  await t.test('closing keeps the sidebar entry; locking hides the modal and unlocking shows it again', async () => {
    await click('[data-testid="quorum-close"]');
    await waitFor(async () => !(await shown('[data-testid="quorum-modal"]')), { what: 'the modal to close' });
    await click('[data-testid="quorum-sidebar-button"]');
    await page.shows('quorum-modal');
    // The modal covers the sidebar: the keyboard shortcut locks.
    await app.exec("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, bubbles: true }))");
    await page.shows('unlock-screen');
    assert.equal(await shown('[data-testid="quorum-modal"]'), false);
    await page.enterPin(PIN);
    await page.shows('quorum-modal');
    await voteWithPin('approve');
    await waitFor(async () => !(await shown('[data-testid="quorum-modal"]')), { what: 'the modal to close after the last vote' });
    assert.equal(await shown('[data-testid="quorum-sidebar-button"]'), false);
    assert.equal((await quorumState(third.request_id)).request_status, 'approved');
  });
});
