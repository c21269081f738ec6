// What decrypted text is left in the web process's memory, read from that memory itself, in the
// real desktop program under Xvfb against the stand-in core. A marked text document (3 MB) is
// opened and closed; a marked text received from a second node and one sent to it are shown in
// the conversation, a marked draft is left in the composer, and the vault is locked. Each mark is
// looked for in the web process's memory (as Latin-1 and as UTF-16): the document's must be gone
// a few seconds after its preview closed and stay gone. The texts' copies a few seconds after the
// lock are counted and reported; that none is left (the draft, which the page keeps through a lock
// on purpose, once at most) is the goal still to meet, a to-do until the engine lets go of them.
//
// The marks reach the web process only as ciphertext from the core or as single keystrokes of the
// X server: no script this test runs in the page names one, so every copy found is the page's
// own. Nor does the test hold any of the page's elements through WebDriver past the screen they
// belong to: WebDriver keeps every element it has found, and with it the whole part of the page
// that element was taken out with (the preview, the screens behind the lock), texts included. So
// inside the app's screens it clicks and focuses by script, and types through the X server.
//
//   node --import tsx --test tests/desktop/memory.test.mjs

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';

import { accountWithFriendNode } from '../../core/testing/index.ts';
import { markCopies, webProcessPid } from '../../bench/process-memory.mjs';
import { Desktop, waitFor } from './driver.mjs';
import { buildProgram, CORE, pageOf, startCore } from './road.mjs';

const PIN = '518207';
const mark = (what) => `vlmem-${what}-${randomBytes(12).toString('hex')}`;
const DOC_MARK = mark('document');
const RECEIVED = mark('received');
const SENT = mark('sent');
const DRAFT = mark('draft');
// A text document of 3 MB: the mark and lines of plain text. The document's copies are counted
// by its mark with the line after it, so that a freed copy of its first line alone, which the
// engine may keep as it keeps other short texts (see below), does not count as one.
const LINE = 'Riga del documento riservato, che nessuno deve leggere fuori dal Vault.\n';
const DOCUMENT = `${DOC_MARK}\n${LINE.repeat(Math.ceil((3 * 1024 * 1024) / LINE.length))}`;
const DOC_START = `${DOC_MARK}\n${LINE}`;
// The give-back takes a second or two (each crypto worker collects on its own thread, after the
// page's request); without it a copy stays until the engines' own next collection, which an idle
// worker may not have for long. The diagnostics say how long it took.
const GONE_WITHIN_MS = 20000;

let core;
let desk;
let app;
let page;
let ana;
let b;
let me;

const js = (script, ...args) => app.exec(script, ...args);
const sel = (testId, extra = '') => `[data-testid="${testId}"]${extra}`;
const clickJs = (css) =>
  waitFor(() => js('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', css), { what: `clicking ${css}` });
/** The lengths of the texts shown in the conversation: the test never reads a text back. */
const shownLengths = () => js('return Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent.length)', `${sel('history')} ${sel('message-text')}`);

/** Types into a field by the X server's keystrokes and waits until it holds as many characters. */
async function typeInto(css, text) {
  await waitFor(() => js('const el = document.querySelector(arguments[0]); if (!el) return false; el.focus(); return document.activeElement === el;', css), {
    what: `focusing ${css}`,
  });
  await app.activate();
  await desk.x('xdotool', ['type', '--delay', '10', text]);
  await waitFor(async () => (await js('return document.querySelector(arguments[0]).value.length', css)) === text.length, { what: `typing into ${css}` });
}

/** The copies of each mark in the web process now; with `where`, also the mappings they lie in. */
async function copies(marks, where = false) {
  const pid = await webProcessPid(desk.display);
  assert.ok(pid, 'the web process runs');
  return markCopies(pid, marks, { where });
}

/** Waits until no mark has more copies than `allowed` says (none by default); answers the last count. */
async function untilGone(marks, allowed = {}) {
  let last = null;
  const start = performance.now();
  const within = (counts) => marks.every((m) => counts[m] <= (allowed[m] ?? 0));
  try {
    await waitFor(async () => within((last = await copies(marks))), { what: 'the marks to go', timeout: GONE_WITHIN_MS, interval: 200 });
  } catch {
    // Reported below with the counts.
  }
  const ms = Math.round(performance.now() - start);
  const gone = !!last && within(last);
  if (!gone) last = await copies(marks, true);
  const named = Object.fromEntries(marks.map((m) => [m.split('-')[1], last?.[m]]));
  return { counts: { ...named, where: last?.where }, ms, gone };
}

before(async () => {
  const binary = buildProgram();
  core = await startCore();
  ({ user: ana, friendNode: b } = await accountWithFriendNode(CORE));
  desk = await Desktop.start({ binary });
  app = await desk.launch();
  page = pageOf(app);
  me = await page.setUpNode(ana, 'Ana Desk', PIN);
});

after(async () => {
  await desk?.stop();
  await core?.stop();
});

test('decrypted text leaves the web process once the page lets go of it', async (t) => {
  await t.test('a text document: gone a few seconds after its preview closed', async () => {
    const form = new FormData();
    form.append('file', new Blob([DOCUMENT], { type: 'text/plain' }), 'riservato.txt');
    const made = await ana.http.request('POST', `/api/documents/encrypt-for-node?node_id=${me.node_id}`, form);
    assert.ok(made.status === 200 || made.status === 201, JSON.stringify(made.body));
    await clickJs(`${sel('sidebar')} nav button:nth-child(2)`);
    await clickJs(`${sel('doc-row')}[data-doc-name="riservato.txt"]`);
    await waitFor(() => js('const t = document.querySelector(arguments[0]); return !!t && t.textContent.length === arguments[1]', sel('preview-text'), DOCUMENT.length), {
      what: 'the document shown',
      timeout: 60000,
    });
    const open = await copies([DOC_START]);
    assert.ok(open[DOC_START] >= 1, 'the scan finds the shown document');

    await clickJs(sel('preview-close'));
    const { counts, ms, gone } = await untilGone([DOC_START]);
    t.diagnostic(`document after its preview closed: ${JSON.stringify(counts)} after ${ms} ms`);
    assert.ok(gone, `copies of the document left ${ms} ms after its preview closed: ${JSON.stringify(counts)}`);
  });

  await t.test('the conversation and the draft after the lock', async (t) => {
    await b.sendMessage(me, RECEIVED);
    await clickJs(`${sel('sidebar')} nav button:nth-child(3)`);
    await clickJs(`${sel('peer-row')}[data-id="${b.id}"]`);
    await waitFor(async () => JSON.stringify(await shownLengths()) === JSON.stringify([RECEIVED.length]), { what: 'the received text shown', timeout: 20000 });

    await typeInto(sel('composer-input'), SENT);
    await clickJs(sel('send-button'));
    await waitFor(async () => (await b.readMessages(me.node_id)).at(-1) === SENT, { what: 'the other node reading the sent text' });
    await waitFor(async () => (await shownLengths()).length === 2, { what: 'the sent text shown' });
    await typeInto(sel('composer-input'), DRAFT);

    const texts = [RECEIVED, SENT, DRAFT];
    const shown = await copies(texts);
    for (const m of texts) assert.ok(shown[m] >= 1, `the scan finds ${m.split('-')[1]} while it is shown`);

    await clickJs(sel('lock-button'));
    await page.shows('unlock-form');
    const { counts, ms, gone } = await untilGone([DOC_START, ...texts], { [DRAFT]: 1 });
    t.diagnostic(`after the lock: ${JSON.stringify(counts)} after ${ms} ms`);
    assert.equal(counts.document, 0, 'the document closed before stays gone');
    // Not yet met: the engine keeps freed copies of short texts in memory its allocator still uses
    // for other objects, and its workers' engines keep texts they decrypted.
    await t.test('no copy of the texts a few seconds after the lock, the draft once at most', { todo: 'short texts stay in the engine' }, () => {
      assert.ok(gone, `copies left ${ms} ms after the lock: ${JSON.stringify(counts)}`);
    });

    // The draft the page keeps is the composer's again after unlocking.
    await page.enterPin(PIN);
    await page.shows('app-shell');
    await waitFor(async () => (await js('return document.querySelector(arguments[0])?.value.length ?? -1', sel('composer-input'))) === DRAFT.length, {
      what: 'the draft back in the composer',
    });
  });
});
