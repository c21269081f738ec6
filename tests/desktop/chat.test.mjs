// Two nodes talk for real: the desktop program under Xvfb (driven through WebKitWebDriver) and a
// second node played by the stand-in core's simulated-node client. They exchange 1:1 and group
// messages, an attachment, an edit and a delete each way, and each side decrypts what the other
// sent; the window's attachment is chosen through its file picker's input (WebDriver hands it the
// file), and one over 200 MB raises the limit alert with nothing sent. The window shows the unread
// counts and the title "(n) Velmora", and raises one native notification per rise, which reaches
// a stand-in notification service on a private session bus.
//
//   node --import tsx --test tests/desktop/chat.test.mjs

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm, truncate, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { accountWithFriendNode, CoreHttp, laterRequests, pqc, q } from '../../core/testing/index.ts';
import { it as texts } from '../../web/i18n/it.ts';
import { Desktop, waitFor } from './driver.mjs';
import { recordedNotifications, startNotificationBus } from './notification-bus.mjs';
import { buildProgram, CORE, pageOf, startCore } from './road.mjs';

const PIN = '318604';
let core;
let bus;
let desk;
let app;
let page;
let work;
let calls;
let me; // the window's node as the other node reaches it
let ana; // the window's account
let bob;
let b;

const notifications = () => recordedNotifications(calls);

const js = (script, ...args) => app.exec(script, ...args);
const title = () => js('return document.title');
const shown = (css) => js('return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent)', css);
const shownTexts = () => shown('[data-testid="history"] [data-testid="message-text"]');
const badge = () => js('const b = document.querySelector(\'[data-testid="mesh-badge"]\'); return b ? b.textContent : null');
const clickCss = async (css) => app.click(await waitFor(() => app.find(css), { what: css }));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

/** Bob's attachment: the file inside the encrypted content, its name and type in clear. */
function parcel(to, name, bytes) {
  const content = { filename: name, mimeType: 'text/plain', size: bytes.length, base64: Buffer.from(bytes).toString('base64') };
  return {
    sender_node_id: b.id,
    recipient_node_id: to.node_id,
    message_type: 'velparcel',
    metadata: { filename: name, mime_type: 'text/plain', size: bytes.length },
    ...pqc.meshPayload(b.keys, b.id, to.node_id, to.kem_public_key, JSON.stringify(content)),
  };
}

before(async () => {
  const binary = buildProgram();
  work = await mkdtemp(path.join(tmpdir(), 'velmora-chat-'));
  calls = path.join(work, 'notifications.jsonl');
  await writeFile(calls, '');
  core = await startCore();
  bus = await startNotificationBus(calls);
  ({ user: ana, friend: bob, friendNode: b } = await accountWithFriendNode(CORE));
  desk = await Desktop.start({ binary, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, VELMORA_CONSOLE: process.env.VELMORA_E2E_LOG ? '1' : '' } });
  app = await desk.launch();
  page = pageOf(app);
});

after(async () => {
  if (process.env.VELMORA_E2E_LOG) process.stderr.write(desk?.log() ?? '');
  await desk?.stop();
  await bus?.stop();
  await core?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

test('the window and a second node chat end to end', async (t) => {
  await t.test('signs in, enrols and sets the PIN; the crypto workers start with the session', async () => {
    const workersReady = () => js("return performance.getEntriesByName('velmora-crypto-workers:ready').length > 0");
    assert.equal(await workersReady(), false, 'the sign-in form starts no crypto worker');
    me = await page.setUpNode(ana, 'Ana Desk', PIN);
    assert.equal(await title(), 'Velmora');
    await waitFor(workersReady, { what: 'the crypto workers' });
  });

  await t.test('unread messages show in the badge and the title, with one notification per rise', async () => {
    await b.sendMessage(me, 'ciao Ana');
    await b.sendMessage(me, 'ci sei?');
    await waitFor(async () => (await title()) === '(2) Velmora', { what: 'the title (2) Velmora', timeout: 20000 });
    assert.equal(await badge(), '2');
    await waitFor(async () => (await notifications()).length === 1, { what: 'one notification', timeout: 10000 });
    await b.sendMessage(me, 'terzo');
    await waitFor(async () => (await title()) === '(3) Velmora', { what: 'the title (3) Velmora', timeout: 20000 });
    await waitFor(async () => (await notifications()).length === 2, { what: 'a second notification', timeout: 10000 });
    // Polls that bring the same total notify nothing more.
    await laterRequests(new CoreHttp(CORE), (r) => r.path === '/api/mesh/peers' && r.query.my_node_id === me.node_id);
    const seen = await notifications();
    assert.equal(seen.length, 2);
    for (const n of seen) assert.deepEqual(n, { app: 'Velmora', title: '🔐 VL Chat · bob-pc', body: texts.notifMsgBody });
  });

  await t.test('opening the conversation decrypts it and clears the count', async () => {
    await clickCss('[data-testid="sidebar"] nav button:nth-child(3)');
    await clickCss(`[data-testid="peer-row"][data-id="${b.id}"]`);
    await waitFor(async () => same(await shownTexts(), ['ciao Ana', 'ci sei?', 'terzo']), { what: 'the decrypted history', timeout: 20000 });
    await waitFor(async () => (await title()) === 'Velmora', { what: 'the title without count', timeout: 20000 });
    assert.equal(await badge(), null);
  });

  await t.test('sends, edits and deletes a text that the other node decrypts', async () => {
    await page.fill('[data-testid="composer-input"]', 'ciao Bob');
    await clickCss('[data-testid="send-button"]');
    await waitFor(async () => (await b.readMessages(me.node_id)).at(-1) === 'ciao Bob', { what: 'Bob reading the text' });
    const mine = '[data-testid="message"]:last-child';
    await waitFor(async () => (await shownTexts()).at(-1) === 'ciao Bob', { what: 'the own text shown' });
    await clickCss(`${mine} [data-testid="edit-message"]`);
    await page.fill('[data-testid="composer-input"]', 'ciao Roberto');
    await clickCss('[data-testid="send-button"]');
    await waitFor(async () => (await b.readMessages(me.node_id)).at(-1) === 'ciao Roberto', { what: 'Bob reading the edit' });
    await waitFor(async () => (await shownTexts()).at(-1) === 'ciao Roberto', { what: 'the edit shown' });
    await clickCss(`${mine} [data-testid="delete-message"]`);
    await waitFor(async () => same(await b.readMessages(me.node_id), ['ciao Ana', 'ci sei?', 'terzo']), { what: 'the delete at Bob' });
    await waitFor(async () => same(await shownTexts(), ['ciao Ana', 'ci sei?', 'terzo']), { what: 'the delete in the window' });
  });

  await t.test('an edit and a delete by the other node reach the window', async () => {
    const list = (await b.listMessages(me.node_id)).messages;
    const [first, second] = list;
    await bob.http.ok('PUT', `/api/mesh/messages/${first.id}`, { node_id: b.id, sender_node_id: b.id, ...pqc.meshPayload(b.keys, b.id, me.node_id, me.kem_public_key, 'ciao Ana!') });
    await bob.http.ok('DELETE', `/api/mesh/messages/${second.id}${q({ node_id: b.id })}`);
    await waitFor(async () => same(await shownTexts(), ['ciao Ana!', 'terzo']), { what: 'the edit and delete shown', timeout: 20000 });
    await waitFor(() => js('return !!document.querySelector(\'[data-testid="edited-tag"]\')'), { what: 'the edited tag' });
  });

  await t.test('an attachment from the other node opens decrypted in the preview', async () => {
    await bob.http.ok('POST', '/api/mesh/send', parcel(me, 'relazione.txt', new TextEncoder().encode('contenuto riservato')));
    await clickCss('[data-testid="attachment-name"]');
    await waitFor(() => js('const e = document.querySelector(\'[data-testid="preview-name"]\'); return e && e.textContent'), { what: 'the preview' });
    assert.equal(await js('return document.querySelector(\'[data-testid="preview-name"]\').textContent'), 'relazione.txt');
    await clickCss('[data-testid="preview-close"]');
  });

  await t.test('the window sends a file chosen in its picker; the other node decrypts the same bytes', async () => {
    const bytes = randomBytes(48 * 1024);
    const file = path.join(work, 'piano-riservato.bin');
    await writeFile(file, bytes);
    await app.type(await app.find('[data-testid="attachment-input"]'), file);
    const sent = await waitFor(
      async () => (await b.listMessages(me.node_id)).messages.find((m) => m.message_type === 'velparcel' && m.sender_node_id === me.node_id),
      { what: 'the attachment at Bob', timeout: 20000 },
    );
    assert.equal(sent.metadata.filename, 'piano-riservato.bin');
    assert.equal(sent.metadata.size, bytes.length);
    const full = (await bob.http.ok('GET', `/api/mesh/messages/${sent.id}${q({ node_id: b.id })}`)).message;
    const content = JSON.parse(pqc.openMeshMessage(b.keys, full, b.id));
    assert.equal(content.filename, 'piano-riservato.bin');
    assert.ok(Buffer.from(content.base64, 'base64').equals(bytes), 'Bob decrypts the same bytes');
    await waitFor(async () => (await shown('[data-testid="attachment-name"]')).some((n) => n.endsWith('piano-riservato.bin')), { what: 'the own attachment shown' });
  });

  await t.test('a file over 200 MB chosen in the picker raises the limit alert and sends nothing', async () => {
    const big = path.join(work, 'archivio.iso');
    await writeFile(big, '');
    await truncate(big, 209_715_201); // sparse: nothing of it is written, and the page reads none of it
    const before = (await b.listMessages(me.node_id)).messages.length;
    // The alert is the shell's own dialog; its text is noted on the way there.
    await js('window.__alerts = []; const show = window.alert; window.alert = (m) => { window.__alerts.push(String(m)); show(m); }; return null');
    // The alert holds the page, and with it the choosing of the file, until it is answered.
    const choosing = app.type(await app.find('[data-testid="attachment-input"]'), big);
    await app.answerDialog('Return');
    await waitFor(async () => (await app.dialogWindow()) === '', { what: 'the alert to close' });
    await choosing;
    assert.deepEqual(await js('return window.__alerts'), ['Limite 200 MB per singolo trasferimento Velparcel.']);
    // A send would have gone out by the time the page has polled its peers twice more.
    await laterRequests(new CoreHttp(CORE), (r) => r.path === '/api/mesh/peers' && r.query.my_node_id === me.node_id);
    assert.equal((await b.listMessages(me.node_id)).messages.length, before, 'nothing sent');
  });

  await t.test('group messages both ways, with a group notification', async () => {
    const before = (await notifications()).length;
    const g = (await bob.http.ok('POST', '/api/mesh/groups', { name: 'Squadra', creator_node_id: b.id, member_node_ids: [me.node_id] })).group;
    await b.sendGroupMessage({ id: g.id, members: g.members }, 'riunione alle 10');
    await waitFor(async () => (await notifications()).length === before + 1, { what: 'the group notification', timeout: 20000 });
    assert.deepEqual((await notifications()).at(-1), { app: 'Velmora', title: '👥 Squadra', body: texts.notifGroupMsgBody });
    await clickCss(`[data-testid="group-row"][data-id="${g.id}"]`);
    await waitFor(async () => same(await shownTexts(), ['riunione alle 10']), { what: 'the group message decrypted', timeout: 20000 });
    await page.fill('[data-testid="composer-input"]', 'ci sarò');
    await clickCss('[data-testid="send-button"]');
    await waitFor(async () => (await b.readGroupMessages(g.id)).at(-1) === 'ci sarò', { what: 'Bob reading the group reply' });
  });
});
