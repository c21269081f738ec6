// The chat in Debian's Chromium against the stand-in core, with other nodes played by the core's
// simulated-node client: the list (filters, search, order, pins across a restart, selection
// upkeep), paging through 25 messages, the decryption cache, groups, and failures shown.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { befriend, CoreHttp, laterRequests, pqc, q, TestUser, type StartedCore, type TestNode } from '../../core/testing';
import { it as texts } from '../../web/i18n/it';
import { signInAndEnrol, startStack, unlockWith, type Stack } from './browser';

let stack: Stack;
let core: StartedCore;
let page: Page;
let control: CoreHttp;
let ana: TestUser;
let bob: TestUser;
let carol: TestUser;
let b: TestNode;
let c: TestNode;
let myId = '';
let me: pqc.Member;

const PIN = '615284';
/** Lists change with the page's polls (every 3.5 to 5 s). */
const poll = <T>(read: () => Promise<T> | T) => expect.poll(read, { timeout: 20_000, interval: 200 });

const rowNames = (kind: 'peer-row' | 'group-row') => page.locator(`[data-testid=${kind}] [data-testid=row-name]`).allTextContents();
const peerRow = (id: string) => page.locator(`[data-testid=peer-row][data-id="${id}"]`);
const groupRow = (id: string) => page.locator(`[data-testid=group-row][data-id="${id}"]`);
const shownTexts = () => page.locator('[data-testid=history] [data-testid=message-text]').allTextContents();
const local = (key: string) => page.evaluate((k) => localStorage.getItem(k), key);
/**
 * Reads of the key record since the page loaded that no keep-alive request made: each
 * decryption reads it once.
 */
const keyReads = () =>
  page.evaluate(() => {
    const w = window as unknown as { __keyReads: number; __keepAlive: number };
    return w.__keyReads - w.__keepAlive;
  });

/** Waits for the page's further polls of the latest page of its conversation with `peer`. */
const latestPagePolls = (peer: string) =>
  laterRequests(control, (r) => r.path === '/api/mesh/messages' && r.query.peer_node_id === peer && r.query.node_id === myId && !r.query.before);

async function openChat() {
  await page.getByRole('button', { name: texts.navMesh }).click();
  await page.getByTestId('chat-screen').waitFor();
}

beforeAll(async () => {
  stack = await startStack();
  ({ core, page } = stack);
  control = new CoreHttp(core.url);
  await page.addInitScript(() => {
    const w = window as unknown as { __keyReads: number; __keepAlive: number };
    w.__keyReads = 0;
    w.__keepAlive = 0;
    const send = window.fetch;
    window.fetch = function (input: RequestInfo | URL, init?: RequestInit) {
      if (String(input instanceof Request ? input.url : input).includes('/api/node-enrollment/')) w.__keepAlive += 1;
      return send.call(this, input, init);
    };
    const get = Storage.prototype.getItem;
    Storage.prototype.getItem = function (key: string) {
      if (key === 'vl_desktop_pqc_keys') w.__keyReads += 1;
      return get.call(this, key);
    };
  });
  // Each nickname of its own stem: the search below takes one nickname's prefix, which must not
  // also begin another's (nicknames made in the same millisecond differ only in their last digit).
  const named = (stem: string) => TestUser.register(core.url, { nickname: `${stem}${Date.now().toString(36)}` });
  [ana, bob, carol] = await Promise.all([named('ana'), named('bob'), named('carol')]);
  [b, c] = await Promise.all([bob.enrol('bob-pc'), carol.enrol('carol-pc')]);
  await befriend(ana, bob);
  await befriend(ana, carol);

  await page.goto(`${core.url}/index.html`);
  await signInAndEnrol(page, ana, 'Ana Desk', PIN);
  myId = JSON.parse((await local('vl_desktop_node_identity'))!).id;
  me = { node_id: myId, kem_public_key: JSON.parse((await local('vl_desktop_pqc_keys'))!).kemPublicKey };
}, 180_000);

afterAll(() => stack?.stop());

describe('the chat list', () => {
  it('lists the peers, shows unread counts in the rows, the badge and the title, and orders unread first', async () => {
    await openChat();
    await poll(() => rowNames('peer-row')).toEqual(['bob-pc', 'carol-pc']);
    await c.sendMessage(me, 'ciao da Carol');
    await c.sendMessage(me, 'sei lì?');
    await poll(() => rowNames('peer-row')).toEqual(['carol-pc', 'bob-pc']);
    expect(await peerRow(c.id).getByTestId('unread-badge').textContent()).toBe('2');
    expect(await page.getByTestId('mesh-badge').textContent()).toBe('2');
    expect(await page.title()).toBe('(2) Velmora');
    await page.getByTestId('filter-unread').click();
    expect(await rowNames('peer-row')).toEqual(['carol-pc']);
    expect(await page.getByTestId('filter-unread').textContent()).toBe(`${texts.chatFilterUnread} (2)`);
    await page.getByTestId('filter-groups').click();
    expect(await page.getByTestId('direct-header').count()).toBe(0);
    await page.getByTestId('no-matching-chats').waitFor();
    await page.getByTestId('filter-all').click();
  });

  it('finds a peer by @nickname prefix, e-mail or OS label', async () => {
    const search = page.getByTestId('chat-search');
    await search.fill(`@${bob.nickname.slice(0, -1)}`);
    await poll(() => rowNames('peer-row')).toEqual(['bob-pc']);
    await search.fill(carol.email.toUpperCase());
    await poll(() => rowNames('peer-row')).toEqual(['carol-pc']);
    await search.fill('linux');
    await poll(() => rowNames('peer-row')).toEqual(['carol-pc', 'bob-pc']);
    await search.fill('');
  });

  it('opening a conversation decrypts it and the core clears its unread count', async () => {
    await peerRow(c.id).click();
    await poll(shownTexts).toEqual(['ciao da Carol', 'sei lì?']);
    await poll(() => page.title()).toBe('Velmora');
    expect(await page.getByTestId('mesh-badge').count()).toBe(0);
  });

  it('keeps pins across a restart of the page', async () => {
    await peerRow(b.id).getByTestId('pin-toggle').click();
    await poll(() => rowNames('peer-row')).toEqual(['bob-pc', 'carol-pc']);
    expect(JSON.parse((await local('vl_pinned_chats'))!)).toEqual([`peer:${b.id}`]);
    await page.reload();
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await openChat();
    await poll(() => rowNames('peer-row')).toEqual(['bob-pc', 'carol-pc']);
    expect(await peerRow(b.id).getByTestId('pin-toggle').getAttribute('aria-pressed')).toBe('true');
  });

  it('closes the conversation of a peer that leaves the list', async () => {
    await peerRow(c.id).click();
    await page.getByTestId('conversation').waitFor();
    const friendship = (await carol.http.ok('GET', '/api/friends/list')).friends.find((f: { peer_email: string }) => f.peer_email === ana.email);
    await carol.http.ok('DELETE', `/api/friends/${friendship.friendship_id}`);
    await page.getByTestId('conversation-empty').waitFor();
    await poll(() => rowNames('peer-row')).toEqual(['bob-pc']);
  });
});

describe('history paging and the decryption cache', () => {
  let d: TestNode;

  it('shows the newest 10 of 25 messages, then 20 and all 25 on scrolling to the top', async () => {
    d = await bob.enrol('bob-laptop');
    for (let i = 1; i <= 25; i++) await d.sendMessage(me, `m${i}`);
    await peerRow(d.id).click();
    await poll(shownTexts).toEqual(Array.from({ length: 10 }, (_, i) => `m${i + 16}`));
    const history = page.getByTestId('history');
    // Scrolls upwards as a user does, from a little below the top to the top, until the older
    // page shows (a single jump can land while the history is still at the top after opening).
    // Once it shows, no more scrolling: a page arriving late must not be followed by the next.
    const scrollUpUntil = (count: number) =>
      poll(async () => {
        if ((await shownTexts()).length < count) {
          await history.evaluate((el) => (el.scrollTop = 40));
          await page.waitForTimeout(50);
          await history.evaluate((el) => (el.scrollTop = 0));
          await page.waitForTimeout(50);
        }
        return (await shownTexts()).length;
      }).toBe(count);
    await scrollUpUntil(20);
    await scrollUpUntil(25);
    // The older page's bubbles show before their texts: the pass decrypts them after.
    await poll(async () => (await shownTexts())[0]).toBe('m1');
    await page.getByTestId('load-older').waitFor({ state: 'detached' });
    const pages = (await control.ok('GET', '/__test/requests')).requests.filter((r: { path: string; query: { before?: string } }) => r.path === '/api/mesh/messages' && r.query.before);
    expect(pages).toHaveLength(2);
  });

  it('decrypts each message once: polls that bring nothing new decrypt nothing, an edit decrypts one', async () => {
    const settled = await keyReads();
    await latestPagePolls(d.id);
    expect(await keyReads()).toBe(settled);
    const [last] = (await d.listMessages(myId)).messages.slice(-1);
    await d.http.ok('PUT', `/api/mesh/messages/${last.id}`, { node_id: d.id, sender_node_id: d.id, ...pqc.meshPayload(d.keys, d.id, myId, me.kem_public_key, 'm25 corretto') });
    await poll(async () => (await shownTexts()).at(-1)).toBe('m25 corretto');
    expect(await keyReads()).toBe(settled + 1);
    await page.locator(`[data-testid=message][data-id="${last.id}"] [data-testid=edited-tag]`).waitFor();
  });

  it('opens the vault with the open conversation decrypted again in one pass: every text back, one key read', async () => {
    const before = await shownTexts();
    expect(before).toHaveLength(25);
    const reads = await keyReads();
    await page.getByTestId('lock-button').click();
    await page.getByTestId('unlock-screen').waitFor();
    await unlockWith(page, PIN, texts.unlockWithPinBtn);
    await poll(shownTexts).toEqual(before);
    // A poll of the latest page brings nothing new, and nothing is decrypted twice.
    await latestPagePolls(d.id);
    expect(await keyReads()).toBe(reads + 1);
    expect(await shownTexts()).toEqual(before);
  });

  it('without has_more, a full page counts as more and a short one ends the history', async () => {
    await page.route('**/api/mesh/messages?*', async (route) => {
      const reply = await route.fetch();
      const body = await reply.json();
      delete body.has_more;
      await route.fulfill({ response: reply, json: body });
    });
    try {
      await peerRow(b.id).click();
      await peerRow(d.id).click();
      await poll(async () => (await shownTexts()).length).toBe(10);
      await page.getByTestId('load-older').click();
      await poll(async () => (await shownTexts()).length).toBe(20);
      await page.getByTestId('load-older').click();
      await poll(async () => (await shownTexts()).length).toBe(25);
      await page.getByTestId('load-older').waitFor({ state: 'detached' });
    } finally {
      await page.unroute('**/api/mesh/messages?*');
    }
  });
});

describe('sending', () => {
  it('sends, edits and deletes a text that the peer decrypts', async () => {
    await peerRow(b.id).click();
    await page.getByTestId('composer-input').fill('   ');
    expect(await page.getByTestId('send-button').isDisabled()).toBe(true);
    await page.getByTestId('composer-input').fill('  ciao Bob  ');
    await page.getByTestId('send-button').click();
    await poll(() => b.readMessages(myId)).toEqual(['ciao Bob']);
    await poll(shownTexts).toEqual(['ciao Bob']);
    await page.getByTestId('edit-message').click();
    await page.getByTestId('editing-banner').waitFor();
    expect(await page.getByTestId('composer-input').inputValue()).toBe('ciao Bob');
    await page.getByTestId('composer-input').fill('ciao Roberto');
    await page.getByTestId('send-button').click();
    await poll(() => b.readMessages(myId)).toEqual(['ciao Roberto']);
    await page.getByTestId('delete-message').click();
    await poll(() => b.readMessages(myId)).toEqual([]);
    await poll(shownTexts).toEqual([]);
  });

  it('sends an attachment that the peer decrypts, and opens the peer\'s attachment in the preview', async () => {
    await page.getByTestId('attachment-input').setInputFiles({ name: 'piano.txt', mimeType: 'text/plain', buffer: Buffer.from('piano segreto') });
    const sentFile = async () => (await b.listMessages(myId)).messages.find((m: { metadata?: { filename?: string } }) => m.metadata?.filename === 'piano.txt');
    await poll(sentFile).toBeTruthy();
    const listed = await sentFile();
    expect(listed.ciphertext).toBeUndefined();
    const full = (await bob.http.ok('GET', `/api/mesh/messages/${listed.id}${q({ node_id: b.id })}`)).message;
    const content = JSON.parse(pqc.openMeshMessage(b.keys, full, b.id));
    expect(content).toMatchObject({ filename: 'piano.txt', mimeType: 'text/plain', size: 13 });
    expect(Buffer.from(content.base64, 'base64').toString()).toBe('piano segreto');

    const file = { filename: 'risposta.txt', mimeType: 'text/plain', size: 5, base64: Buffer.from('ciao!').toString('base64') };
    await bob.http.ok('POST', '/api/mesh/send', {
      sender_node_id: b.id,
      recipient_node_id: myId,
      message_type: 'velparcel',
      metadata: { filename: 'risposta.txt', mime_type: 'text/plain', size: 5 },
      ...pqc.meshPayload(b.keys, b.id, myId, me.kem_public_key, JSON.stringify(file)),
    });
    await page.getByText('📦 risposta.txt').click();
    await poll(() => page.getByTestId('preview-name').textContent()).toBe('risposta.txt');
    await page.getByTestId('preview-close').click();
    // Closing the preview wiped the plaintext: a second opening asks for the whole message again.
    await control.ok('DELETE', '/__test/requests');
    await page.getByText('📦 risposta.txt').click();
    await page.getByTestId('preview-name').waitFor();
    await page.getByTestId('preview-close').click();
    const single = (await control.ok('GET', '/__test/requests')).requests.filter((r: { path: string }) => /^\/api\/mesh\/messages\/[^/]+$/.test(r.path));
    expect(single).toHaveLength(1);
  });

  it('reports a failed text or attachment send with the core\'s detail', async () => {
    for (const path of ['/api/mesh/send', '/api/mesh/send']) await control.ok('POST', '/__test/faults', { method: 'POST', path, status: 500, body: { detail: 'core giù' }, times: 1 });
    stack.dialogs.length = 0;
    await page.getByTestId('composer-input').fill('non parte');
    await page.getByTestId('send-button').click();
    await poll(() => stack.dialogs.length).toBe(1);
    expect(await page.getByTestId('composer-input').inputValue()).toBe('non parte');
    await page.getByTestId('attachment-input').setInputFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await poll(() => stack.dialogs.length).toBe(2);
    expect(stack.dialogs).toEqual(['core giù', 'core giù']);
    await page.getByTestId('composer-input').fill('');
  });
});

describe('groups', () => {
  it('creates a group from the dialog and opens it; the member decrypts its message', async () => {
    await page.getByTestId('add-group').click();
    await page.getByTestId('group-name').fill('   ');
    await page.locator(`[data-testid=group-candidate][data-id="${b.id}"]`).click();
    expect(await page.getByTestId('create-group').isDisabled()).toBe(true);
    await page.getByTestId('group-name').fill('Progetto Orione');
    await page.getByTestId('create-group').click();
    await poll(() => page.getByTestId('conversation-title').textContent()).toBe('Progetto Orione');
    await page.getByTestId('composer-input').fill('benvenuti');
    await page.getByTestId('send-button').click();
    const groups = (await b.http.ok('GET', `/api/mesh/groups${q({ node_id: b.id })}`)).groups;
    const g = groups.find((x: { name: string }) => x.name === 'Progetto Orione');
    expect(g.members.map((m: { node_id: string }) => m.node_id).sort()).toEqual([myId, b.id].sort());
    await poll(() => b.readGroupMessages(g.id)).toEqual(['benvenuti']);
    await b.sendGroupMessage({ id: g.id, members: g.members }, 'grazie');
    await poll(shownTexts).toEqual(['benvenuti', 'grazie']);
  });

  it('leaves a group of another node and deletes its own, each after a confirmation', async () => {
    const bobs = (await b.http.ok('POST', '/api/mesh/groups', { name: 'Di Bob', creator_node_id: b.id, member_node_ids: [myId] })).group;
    await groupRow(bobs.id).click();
    await page.getByTestId('group-delete-leave').click();
    await page.getByText(`${texts.confirmLeaveGroup} (Di Bob)`).waitFor();
    await page.getByRole('button', { name: texts.confirmActionBtn }).click();
    await page.getByTestId('conversation-empty').waitFor();
    await groupRow(bobs.id).waitFor({ state: 'detached' });
    expect((await b.http.ok('GET', `/api/mesh/groups${q({ node_id: b.id })}`)).groups.find((x: { id: string }) => x.id === bobs.id).members).toHaveLength(1);

    const own = (await page.locator('[data-testid=group-row]').first().getAttribute('data-id'))!;
    await groupRow(own).click();
    expect(await page.getByTestId('group-delete-leave').textContent()).toBe(texts.deleteGroupBtn);
    await page.getByTestId('group-delete-leave').click();
    await page.getByRole('button', { name: texts.confirmActionBtn }).click();
    await page.getByTestId('conversation-empty').waitFor();
    expect((await b.http.ok('GET', `/api/mesh/groups${q({ node_id: b.id })}`)).groups.map((x: { id: string }) => x.id)).not.toContain(own);
  });

  it('closes the conversation of a group that its creator deletes', async () => {
    const g = (await b.http.ok('POST', '/api/mesh/groups', { name: 'Effimero', creator_node_id: b.id, member_node_ids: [myId] })).group;
    await groupRow(g.id).click();
    await page.getByTestId('conversation').waitFor();
    await b.http.ok('DELETE', `/api/mesh/groups/${g.id}${q({ node_id: b.id })}`);
    await page.getByTestId('conversation-empty').waitFor();
  });
});
