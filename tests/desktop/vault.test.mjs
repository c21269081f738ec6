// The document vault in the real desktop program under Xvfb against the stand-in core: uploads
// by the file picker and by dropping files, previews of text, image and PDF decrypted in memory,
// exports written by the shell into the download folder (right bytes, mode 0600, never over an
// existing file), sharing with a second node of the same account that opens the document with
// its own key, withdrawing, rename, move, delete, folders in both spaces, no plaintext left in
// the web view's data or caches after preview, export, lock and unlock, a desktop notification
// and a notice in the window naming each written export, the PDF viewer's Save exporting as the
// export button does while its Print still prints and a document's own SaveAs link exports
// nothing, nothing left of an export whose program was killed mid-way once the program starts
// again, and nothing left of one still running when the window closes.
//
//   node --import tsx --test tests/desktop/vault.test.mjs

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { TestUser } from '../../core/testing/index.ts';
import { programMemory, programPid as programPidOf } from '../../bench/process-memory.mjs';
import { Desktop, waitFor } from './driver.mjs';
import { recordedNotifications, startNotificationBus } from './notification-bus.mjs';
import { buildProgram, CORE, coreCall, pageOf, startCore } from './road.mjs';

const PIN = '402519';
// Marks that occur only in the plaintext of the documents, to look for on disk afterwards.
const TEXT_MARK = `velmora-plaintext-mark-${Date.now().toString(36)}`;
const TEXT = `${TEXT_MARK}\n<b>not markup</b>\n`;
// A 1x1 PNG and a one-page PDF.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
const onePagePdf = (page = '', more = '') =>
  Buffer.from(
    `%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n` +
      `3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]${page}>>endobj\n${more}trailer<</Root 1 0 R>>\n%%EOF\n`,
  );
const PDF = onePagePdf();
// A PDF whose whole page is one link with the named action SaveAs.
const SAVE_AS_PDF = onePagePdf('/Annots[4 0 R]', '4 0 obj<</Type/Annot/Subtype/Link/Rect[0 0 200 200]/Border[0 0 0]/A<</S/Named/N/SaveAs>>>>endobj\n');

let core;
let bus;
let work;
let calls;
let desk;
let app;
let page;
let user;
let secondNode;

const js = (script, ...args) => app.exec(script, ...args);
const sel = (testId, extra = '') => `[data-testid="${testId}"]${extra}`;
const clickJs = (css) =>
  waitFor(() => js('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', css), {
    what: `clicking ${css}`,
  });
const rowCss = (name) => `${sel('doc-row')}[data-doc-name="${name}"]`;
const rowShows = (name) => waitFor(() => js('return !!document.querySelector(arguments[0])', rowCss(name)), { what: `row ${name}`, timeout: 20000 });
const rowGone = (name) => waitFor(() => js('return !document.querySelector(arguments[0])', rowCss(name)), { what: `row ${name} gone`, timeout: 20000 });
const rowAction = (name, action) => clickJs(`${rowCss(name)} ${sel(action)}`);
const downloads = () => path.join(desk.home, 'Downloads');
const noticeText = () => js('return document.querySelector(arguments[0])?.textContent ?? null', sel('export-notice-text'));
const docId = async (name) => {
  const { documents } = await user.http.ok('GET', '/api/documents/list');
  return documents.find((d) => d.original_filename === name).id;
};

/** The program's process (the one whose HOME is the desktop's) and the processes it started. */
async function programPid() {
  const pid = await programPidOf(desk.home);
  if (pid === null) throw new Error('the program is not running');
  return pid;
}

async function childrenOf(parent) {
  const found = [];
  for (const pid of await readdir('/proc')) {
    const stat = /^\d+$/.test(pid) ? await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '') : '';
    if (stat && Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent) found.push(Number(pid));
  }
  return found;
}

/**
 * Exports the document of the open details dialog and waits until its staging folder shows
 * (other than `except`) or the whole file has been written; answers which came first.
 */
function exportUntilSeen(size, except = '') {
  return clickJs(sel('details-export')).then(() =>
    waitFor(
      async () => {
        const names = await readdir(downloads());
        if (names.some((n) => /^\.velmora-export-/.test(n) && n !== except)) return 'staging';
        for (const n of names.filter((x) => /^big-export( \(\d+\))?\.txt$/.test(x))) {
          if ((await stat(path.join(downloads(), n))).size === size) return 'written';
        }
        return false;
      },
      { what: 'the export to start', timeout: 180000, interval: 10 },
    ),
  );
}

/** The download folder's files besides whole copies of the large export, which must be whole. */
async function leftBesideWholeExports(size) {
  const left = [];
  for (const n of await readdir(downloads())) {
    if (/^big-export( \(\d+\))?\.txt$/.test(n)) assert.equal((await stat(path.join(downloads(), n))).size, size, n);
    else left.push(n);
  }
  return left.sort();
}

async function openRow(name) {
  await app.click(await app.find(rowCss(name)));
  await page.shows('preview-modal').catch((e) => {
    throw new Error(`${e.message}\nprogram output:\n${desk.log().slice(-3000)}`);
  });
}

/** How the PDF viewer of the open preview ended opening its file: 'loaded' or 'failed'. */
function pdfViewerDone() {
  const ended = `const done = arguments[arguments.length - 1];
    const viewer = window.PDFViewerApplication;
    if (viewer?.pdfDocument) done('loaded');
    else if (!viewer?.pdfLoadingTask) done(null);
    else viewer.pdfLoadingTask.promise.then(() => done('loaded'), () => done('failed'));`;
  return waitFor(() => app.inFrames([sel('preview-pdf'), 'iframe'], () => app.execAsync(ended)).catch(() => null), {
    what: 'the PDF viewer to open the file',
    timeout: 60000,
  });
}

async function closePreview() {
  await clickJs(sel('preview-close'));
  await waitFor(() => js('return !document.querySelector(arguments[0])', sel('preview-modal')), { what: 'the preview to close' });
}

async function savedFile(name) {
  const file = path.join(downloads(), name);
  await waitFor(() => stat(file).then((s) => s.size > 0), { what: `${name} in the download folder`, timeout: 20000 });
  return file;
}

/** Every file below a folder whose bytes hold the mark (as UTF-8 or UTF-16). */
async function filesHolding(dir, mark) {
  const found = [];
  const needles = [Buffer.from(mark), Buffer.from(mark, 'utf16le')];
  const walk = async (d) => {
    let entries = [];
    try {
      entries = await readdir(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) await walk(p);
      else if (e.isFile()) {
        const bytes = await readFile(p).catch(() => Buffer.alloc(0));
        if (needles.some((n) => bytes.includes(n))) found.push(p);
      }
    }
  };
  await walk(dir);
  return found;
}

before(async () => {
  const binary = buildProgram();
  core = await startCore();
  user = await TestUser.register(CORE, { password: 'vault road password' });
  await coreCall('POST', '/__test/organizations', { name: 'Vault Org', member_emails: [user.email] });
  secondNode = await user.enrol('second-node');
  // A fresh enrolment token for the desktop (the newest one went to the second node).
  await user.http.ok('POST', '/api/auth/request-enroll-token');
  work = await mkdtemp(path.join(tmpdir(), 'velmora-vault-'));
  calls = path.join(work, 'notifications.jsonl');
  await writeFile(calls, '');
  bus = await startNotificationBus(calls);
  desk = await Desktop.start({ binary, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  app = await desk.launch();
  page = pageOf(app);
  await page.login(user);
  await page.enrol(user, 'Vault Desk');
  await page.setPin(PIN);
  await clickJs(`${sel('sidebar')} nav button:nth-child(2)`);
  await page.shows('vault-screen');
});

after(async () => {
  await desk?.stop();
  await bus?.stop();
  await core?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

test('the document vault in the real window', async (t) => {
  const inbox = path.join(desk.home, 'to-upload');
  await mkdir(inbox, { recursive: true });

  await t.test('uploads through the file picker and by dropping files; the rows show', async () => {
    await writeFile(path.join(inbox, 'notes.txt'), TEXT);
    await writeFile(path.join(inbox, 'paper.pdf'), PDF);
    const input = await app.find(sel('upload-input'));
    await app.type(input, path.join(inbox, 'notes.txt'));
    await rowShows('notes.txt');
    await app.type(input, path.join(inbox, 'paper.pdf'));
    await rowShows('paper.pdf');
    await js(
      `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
       const data = new DataTransfer();
       data.items.add(new File([bytes], 'pixel.png', { type: 'image/png' }));
       document.querySelector(arguments[1]).dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));`,
      PNG.toString('base64'),
      sel('vault-screen'),
    );
    await rowShows('pixel.png');
    const { documents } = await user.http.ok('GET', '/api/documents/list');
    const sizes = Object.fromEntries(documents.map((d) => [d.original_filename, d.original_size]));
    assert.deepEqual(sizes, { 'notes.txt': Buffer.byteLength(TEXT), 'paper.pdf': PDF.length, 'pixel.png': PNG.length });
  });

  await t.test('opens text as plain text, the image and the PDF in memory', async () => {
    await openRow('notes.txt');
    const shown = await js('return document.querySelector(arguments[0]).textContent', sel('preview-text'));
    assert.equal(shown, TEXT);
    assert.equal(await js('return !!document.querySelector(arguments[0] + " b")', sel('preview-text')), false, 'no live markup');
    await closePreview();

    await openRow('pixel.png');
    await waitFor(() => js('const i = document.querySelector(arguments[0]); return i && i.complete && i.naturalWidth === 1', sel('preview-image')), {
      what: 'the image to decode',
    }).catch(async (e) => {
      const info = await js('const i = document.querySelector(arguments[0]); return i ? [i.src, i.complete, i.naturalWidth, document.querySelector(arguments[1]).outerHTML.slice(0, 800)] : document.body.innerHTML.slice(0, 2000)', sel('preview-image'), sel('preview-modal'));
      throw new Error(`${e.message}: ${JSON.stringify(info)}`);
    });
    await closePreview();

    await openRow('paper.pdf');
    // The frame shows the file; it is never handed to the download folder.
    await pdfViewerDone();
    assert.deepEqual(await readdir(downloads()).catch(() => []), []);
    await closePreview();

    // A page disguised as a PDF file opens in the PDF viewer and runs nothing.
    await writeFile(path.join(inbox, 'trap.pdf'), '<html><script>parent.__trapRan = 1; top.__trapRan = 1;</script>trap</html>');
    await app.type(await app.find(sel('upload-input')), path.join(inbox, 'trap.pdf'));
    await rowShows('trap.pdf');
    await openRow('trap.pdf');
    await page.shows('preview-pdf');
    assert.equal(await pdfViewerDone(), 'failed', 'the viewer read the file as a PDF');
    assert.equal(await js('return window.__trapRan === undefined'), true);
    await closePreview();
    await rowAction('trap.pdf', 'doc-delete');
    await clickJs(sel('confirm-ok'));
    await rowGone('trap.pdf');
  });

  await t.test('a large document is downloaded, opened and shared by a crypto worker: the page fetches no envelope itself', async () => {
    const big = Buffer.alloc(1536 * 1024);
    for (let i = 0; i < big.length; i += 1) big[i] = (i * 2654435761) >>> 24;
    await writeFile(path.join(inbox, 'large.bin'), big);
    await app.type(await app.find(sel('upload-input')), path.join(inbox, 'large.bin'));
    await rowShows('large.bin');
    // The page's own downloads show in its resource timeline; a worker's do not.
    const pageEnvelopes = () => js("return performance.getEntriesByType('resource').filter((e) => e.name.includes('/download-vlenv')).length");
    await js('performance.clearResourceTimings()');
    await openRow('notes.txt');
    await closePreview();
    assert.equal(await pageEnvelopes(), 1, 'a small document downloads on the page');
    await js('performance.clearResourceTimings()');
    await openRow('large.bin');
    assert.equal(await js('return document.querySelector(arguments[0]).textContent', sel('preview-name')), 'large.bin');
    await page.shows('preview-generic');
    const header = await js('return document.querySelector(arguments[0]).textContent', sel('preview-modal'));
    assert.ok(header.includes(`SHA-256: ${createHash('sha256').update(big).digest('hex').slice(0, 24)}`), header.slice(0, 300));
    assert.equal(await pageEnvelopes(), 0, 'the large one downloads in the worker');
    await closePreview();

    // Sharing it downloads the same way, in the worker.
    await rowAction('large.bin', 'doc-share');
    await page.shows('share-dialog');
    const target = `${sel('share-target')}[data-node-id="${secondNode.id}"]`;
    await clickJs(`${target}[data-shared="no"]`);
    await waitFor(() => js('return !!document.querySelector(arguments[0])', `${target}[data-shared="yes"]`), { what: 'the share', timeout: 60000 });
    await clickJs(sel('share-dialog-close'));
    assert.equal(await pageEnvelopes(), 0, 'the share downloads in the worker');
    assert.ok(Buffer.from(await secondNode.openDocument(await docId('large.bin'))).equals(big));
    await rowAction('large.bin', 'doc-delete');
    await clickJs(sel('confirm-ok'));
    await rowGone('large.bin');
  });

  await t.test('a large document\'s memory goes back to the system when its preview closes, not after the web view\'s hold', async () => {
    const webRssMb = async () => (await programMemory(desk, await programPid())).web / 1024;
    /** Milliseconds from now until the web process holds `drop` MB less than `from`. */
    const untilDropped = async (from, drop) => {
      const start = performance.now();
      await waitFor(async () => (await webRssMb()) <= from - drop, { what: `${drop} MB given back`, timeout: 120000, interval: 20 });
      return performance.now() - start;
    };
    const MB = 1024 * 1024;

    // The web view's own hold, measured here: a buffer the page frees goes back only after it.
    await js('window.__held = new Uint8Array(arguments[0]).fill(1)', 48 * MB);
    const filled = await webRssMb();
    await js('window.__held.buffer.transfer(0); window.__held = null');
    const hold = await untilDropped(filled, 36);

    const big = Buffer.alloc(32 * MB);
    for (let i = 0; i < big.length; i += 4096) big[i] = (i * 2654435761) >>> 24;
    await writeFile(path.join(inbox, 'memory.bin'), big);
    await app.type(await app.find(sel('upload-input')), path.join(inbox, 'memory.bin'));
    await rowShows('memory.bin');
    await openRow('memory.bin');
    await page.shows('preview-generic');
    const open = await webRssMb();
    await clickJs(sel('preview-close'));
    const given = await untilDropped(open, 24);
    // How soon is the point here, and only a time measured beside it says what soon is: both
    // durations come from this run under the same load, so the bound is on their ratio.
    assert.ok(given < hold / 2, `the document's memory went back ${given.toFixed(0)} ms after the preview closed; the web view's hold is ${hold.toFixed(0)} ms`);
    await rowAction('memory.bin', 'doc-delete');
    await clickJs(sel('confirm-ok'));
    await rowGone('memory.bin');
  });

  await t.test('exports from the preview and the details dialog into the download folder, mode 0600, never over a file', async () => {
    await openRow('notes.txt');
    await clickJs(sel('preview-export'));
    const first = await savedFile('notes.txt');
    assert.equal(await readFile(first, 'utf8'), TEXT);
    assert.equal((await stat(first)).mode & 0o777, 0o600);
    const told = { app: 'Velmora', title: 'File esportato', body: `notes.txt salvato in ${downloads()}` };
    await waitFor(async () => (await recordedNotifications(calls)).some((n) => JSON.stringify(n) === JSON.stringify(told)), {
      what: 'the notification of the export',
    });
    // Told in the window as well, for a desktop without a notification service.
    assert.equal(await noticeText(), told.body);
    await clickJs(sel('preview-export'));
    const second = await savedFile('notes (1).txt');
    await waitFor(async () => (await noticeText()) === `notes (1).txt salvato in ${downloads()}`, { what: 'the notice of the second export' });
    assert.equal(await readFile(second, 'utf8'), TEXT);
    assert.equal(await readFile(first, 'utf8'), TEXT);
    await closePreview();

    await rowAction('pixel.png', 'doc-info');
    await page.shows('details-dialog');
    await clickJs(sel('details-export'));
    const image = await savedFile('pixel.png');
    assert.deepEqual(await readFile(image), PNG);
    assert.equal((await stat(image)).mode & 0o777, 0o600);
    const hash = await waitFor(() => js('const h = document.querySelector(arguments[0]); return h && /^[0-9a-f]{64}$/.test(h.textContent) && h.textContent', sel('details-hash')));
    assert.match(hash, /^[0-9a-f]{64}$/);
    await clickJs(sel('details-dialog-close'));
    // No staging leftovers beside the exports.
    assert.deepEqual((await readdir(downloads())).sort(), ['notes (1).txt', 'notes.txt', 'pixel.png']);
  });

  await t.test('the PDF viewer\'s Save exports as the export button does; its Print still prints', async () => {
    await openRow('paper.pdf');
    const viewer = [sel('preview-pdf'), 'iframe'];
    await waitFor(() => app.inFrames(viewer, () => app.exec('return !!window.PDFViewerApplication?.pdfDocument')).catch(() => false), {
      what: 'the PDF viewer to show the document',
      timeout: 60000,
    });
    await app.inFrames(viewer, async () => app.click(await app.find('#download')));
    const saved = await savedFile('paper.pdf');
    assert.deepEqual(await readFile(saved), PDF);
    assert.equal((await stat(saved)).mode & 0o777, 0o600);
    await waitFor(async () => (await noticeText()) === `paper.pdf salvato in ${downloads()}`, { what: 'the notice of the viewer\'s export' });

    // Printing stays the viewer's: its button prints the document (under WebDriver's control the
    // web view asks for no print dialog, not even for the app's own page: the viewer's print
    // goes through to the web view's print and returns).
    const printed = await app.inFrames(viewer, async () => {
      await app.exec("window.__printing = []; for (const e of ['beforeprint', 'afterprint']) addEventListener(e, () => window.__printing.push(e)); return null");
      await app.click(await app.find('#print'));
      return waitFor(() => app.exec('return window.__printing.length === 2 && window.__printing'), { what: 'the viewer to print' });
    });
    assert.deepEqual(printed, ['beforeprint', 'afterprint']);
    await closePreview();
    await rm(saved);
  });

  await t.test('a document\'s own SaveAs link exports nothing, however often it is clicked; the user\'s Save still does', async () => {
    await writeFile(path.join(inbox, 'self-export.pdf'), SAVE_AS_PDF);
    await app.type(await app.find(sel('upload-input')), path.join(inbox, 'self-export.pdf'));
    await rowShows('self-export.pdf');
    await openRow('self-export.pdf');
    const viewer = [sel('preview-pdf'), 'iframe'];
    const link = '.annotationLayer .linkAnnotation a';
    await waitFor(() => app.inFrames(viewer, () => app.exec('return !!document.querySelector(arguments[0])', link)).catch(() => false), {
      what: 'the PDF viewer to show the page\'s link',
      timeout: 60000,
    });
    await app.inFrames(viewer, async () => {
      // The viewer tells its own listeners of each named action after it has run it.
      await app.exec(
        "window.__named = []; PDFViewerApplication.eventBus.on('namedaction', (e) => window.__named.push(e.action)); return null",
      );
      for (let click = 0; click < 3; click += 1) await app.click(await app.find(link));
      await waitFor(() => app.exec("return window.__named.join() === 'SaveAs,SaveAs,SaveAs'"), {
        what: 'the viewer to run the link\'s action three times',
      });
      // The user's own Save comes after the clicks: had they exported, their copies would come first.
      await app.click(await app.find('#download'));
    });
    const saved = await savedFile('self-export.pdf');
    await waitFor(async () => (await noticeText()) === `self-export.pdf salvato in ${downloads()}`, { what: 'the notice of the Save\'s export' });
    assert.deepEqual(await readFile(saved), SAVE_AS_PDF);
    assert.deepEqual((await readdir(downloads())).filter((n) => n.startsWith('self-export')), ['self-export.pdf']);
    await closePreview();
    await rm(saved);
    await rowAction('self-export.pdf', 'doc-delete');
    await clickJs(sel('confirm-ok'));
    await rowGone('self-export.pdf');
  });

  await t.test('after preview, export, lock and unlock no plaintext is in the web view data, caches or store', async () => {
    await openRow('notes.txt');
    await clickJs(sel('lock-button'));
    await page.shows('unlock-form');
    await page.enterPin(PIN);
    await page.shows('app-shell');
    assert.equal(await js('return !!document.querySelector(arguments[0])', sel('preview-modal')), false, 'the lock closed the preview');
    const leaks = [
      ...(await filesHolding(path.join(desk.home, '.local/share/com.velmoralabs.shell'), TEXT_MARK)),
      ...(await filesHolding(path.join(desk.home, '.cache'), TEXT_MARK)),
      ...(await filesHolding(path.join(desk.home, '.config'), TEXT_MARK)),
    ];
    assert.deepEqual(leaks, []);
  });

  await t.test('shares with a second node of the account, which opens it with its own key; withdrawing takes that away', async () => {
    const id = await docId('notes.txt');
    await page.shows('vault-screen');
    await rowAction('notes.txt', 'doc-share');
    await page.shows('share-dialog');
    const target = `${sel('share-target')}[data-node-id="${secondNode.id}"]`;
    await waitFor(() => js('return !!document.querySelector(arguments[0])', target), { what: 'the second node as a target' });
    const ownTargets = await js('return [...document.querySelectorAll(arguments[0])].map((e) => e.dataset.nodeId)', sel('share-target'));
    assert.equal(ownTargets.length, 1, 'this node is not offered');
    await clickJs(`${target}[data-shared="no"]`);
    await waitFor(() => js('return !!document.querySelector(arguments[0])', `${target}[data-shared="yes"]`), { what: 'the share' });
    assert.equal(Buffer.from(await secondNode.openDocument(id)).toString(), TEXT);

    await clickJs(`${target}[data-shared="yes"]`);
    await waitFor(() => js('return !!document.querySelector(arguments[0])', `${target}[data-shared="no"]`), { what: 'the withdrawal' });
    await assert.rejects(() => secondNode.openDocument(id));
    await clickJs(sel('share-dialog-close'));
  });

  await t.test('renames, makes folders in both spaces, moves and deletes', async () => {
    await rowAction('paper.pdf', 'doc-rename');
    await page.fill(`${sel('rename-dialog')} input[name="newName"]`, '  folder/report.pdf  ');
    await clickJs(sel('rename-save'));
    await rowShows('report.pdf');

    await clickJs(sel('new-folder-button'));
    await page.fill(`${sel('new-folder-dialog')} input[name="folderName"]`, 'Progetti');
    await clickJs(sel('new-folder-create'));
    await waitFor(() => js('return !!document.querySelector(arguments[0])', `${sel('folder-tile')}[data-folder-name="Progetti"]`), { what: 'the folder' });

    await rowAction('report.pdf', 'doc-move');
    await clickJs(`${sel('move-entry')}[data-label="Progetti"]`);
    await rowGone('report.pdf');
    await clickJs(`${sel('folder-tile')}[data-folder-name="Progetti"]`);
    await rowShows('report.pdf');
    await clickJs(sel('back-button'));

    await clickJs(sel('space-organization'));
    await waitFor(() => js('return document.querySelector(arguments[0]).textContent', sel('vault-title')).then((x) => x === 'Spazio Azienda'));
    await clickJs(sel('new-folder-button'));
    await page.fill(`${sel('new-folder-dialog')} input[name="folderName"]`, 'Team');
    await clickJs(sel('new-folder-create'));
    await waitFor(() => js('return !!document.querySelector(arguments[0])', `${sel('folder-tile')}[data-folder-name="Team"]`), { what: 'the organisation folder' });
    const { folders } = await user.http.ok('GET', '/api/docspace/tree');
    assert.equal(folders.find((f) => f.name === 'Team').scope, 'organization');
    await clickJs(`${sel('folder-tile')}[data-folder-name="Team"] ${sel('folder-delete')}`);
    await clickJs(sel('confirm-ok'));
    await waitFor(() => js('return !document.querySelector(arguments[0])', `${sel('folder-tile')}[data-folder-name="Team"]`), { what: 'the folder gone' });
    await clickJs(sel('space-personal'));

    await rowAction('pixel.png', 'doc-delete');
    await clickJs(sel('confirm-ok'));
    await rowGone('pixel.png');
    const { documents } = await user.http.ok('GET', '/api/documents/list');
    assert.deepEqual(documents.map((d) => d.original_filename).sort(), ['notes.txt', 'report.pdf']);
  });

  await t.test('an export killed mid-way leaves nothing behind once the program starts again', async () => {
    // A leftover as a killed export leaves it, beside a file of the user's that is only empty.
    const planted = path.join(downloads(), '.velmora-export-Ab12Cd');
    await mkdir(planted, { mode: 0o700 });
    await writeFile(path.join(planted, 'owner'), 'planted.txt');
    await writeFile(path.join(planted, 'part'), TEXT);
    await writeFile(path.join(downloads(), 'planted.txt'), '');
    await writeFile(path.join(downloads(), 'empty-of-mine.txt'), '');

    const big = Buffer.alloc(24 * 1024 * 1024, TEXT_MARK);
    await writeFile(path.join(inbox, 'big-export.txt'), big);
    await app.type(await app.find(sel('upload-input')), path.join(inbox, 'big-export.txt'));
    await waitFor(() => js('return !!document.querySelector(arguments[0])', rowCss('big-export.txt')), { what: 'the large row', timeout: 180000 });
    await rowAction('big-export.txt', 'doc-info');
    await page.shows('details-dialog');
    const program = await programPid();
    const webkit = await childrenOf(program);
    // Killed while the shell writes the export, if that is still going on when it is seen.
    const seen = await exportUntilSeen(big.length, path.basename(planted));
    process.kill(program, 'SIGKILL');
    // Its wrapper writes the exit status once it sees the end; waited for here, so that a late
    // write cannot stand for the next program's status.
    await waitFor(() => readFile(desk.exitFile, 'utf8').then((s) => s.trim() !== '').catch(() => false), {
      what: "the killed program's exit status",
    });
    if (seen === 'staging') t.diagnostic('killed while the export was being written');
    await desk.webdriver('DELETE', `/session/${app.id}`).catch(() => {});

    app = await desk.launch();
    page = pageOf(app);
    try {
      assert.deepEqual(await leftBesideWholeExports(big.length), ['empty-of-mine.txt', 'notes (1).txt', 'notes.txt', 'pixel.png']);
    } finally {
      // The killed program's web processes, which may still be running on their own.
      for (const pid of webkit) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already ended
        }
      }
    }
  });

  await t.test('an export still being written when the window closes is stopped and removed', async () => {
    await page.shows('unlock-form');
    await page.enterPin(PIN);
    await page.shows('app-shell');
    await clickJs(`${sel('sidebar')} nav button:nth-child(2)`);
    await rowAction('big-export.txt', 'doc-info');
    await page.shows('details-dialog');
    const size = (await user.http.ok('GET', '/api/documents/list')).documents.find((d) => d.original_filename === 'big-export.txt').original_size;
    const seen = await exportUntilSeen(size);
    assert.equal(await app.close(), 0);
    if (seen === 'staging') t.diagnostic('closed while the export was being written');
    // Looked at before any new start could sweep.
    assert.deepEqual(await leftBesideWholeExports(size), ['empty-of-mine.txt', 'notes (1).txt', 'notes.txt', 'pixel.png']);
  });
});
