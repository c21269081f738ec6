// What the real program shows is the app's own page only: a PDF's own scripts (an `app.alert`
// once, or in an endless loop) raise no dialog in the web view's PDF viewer and leave the window
// working; a dialog of any frame but the app's main frame is dropped, noted once, while the
// page's own still show; a window minimised and locked never shows, when it comes back, a
// frame the page drew before the lock; and a web process killed with a document open leaves no
// frame of it on the screen, the page starting again as at a launch.
//   node --test tests/desktop/page-guard.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';

const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
const DROPPED = /script dialog dropped: it did not come from the app's own page/g;
let desk;

before(async () => {
  desk = await Desktop.start({ binary });
});

after(async () => {
  await desk?.stop();
});

/** A one-page PDF of the objects after its catalogue (`catalog`: more of the catalogue's entries). */
function pdfOf(catalog, objects) {
  objects = [`<</Type/Catalog/Pages 2 0 R${catalog}>>`, '<</Type/Pages/Kids[3 0 R]/Count 1>>', ...objects];
  let body = '%PDF-1.7\n';
  const offsets = objects.map((object, i) => {
    const at = body.length;
    body += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) body += `${String(at).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<</Size ${objects.length + 1}/Root 1 0 R>>\nstartxref\n${xref}\n%%EOF\n`;
  return body;
}

/** A one-page PDF whose opening runs the JavaScript `js` (a PDF literal string: balanced brackets). */
const pdfRunning = (js) =>
  pdfOf('/OpenAction 4 0 R', ['<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>', `<</Type/Action/S/JavaScript/JS(${js})>>`]);

/** A one-page PDF whose page is all of the colour `rgb` (three numbers from 0 to 1). */
function pdfPainted(rgb) {
  const paint = `${rgb} rg 0 0 200 200 re f`;
  return pdfOf('', [
    '<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>',
    `<</Length ${paint.length}>>\nstream\n${paint}\nendstream`,
  ]);
}

/** Shows `pdf` in the web view's PDF viewer as the preview does (a frame on an in-memory object over the page). */
function showPdf(app, pdf) {
  return app.exec(
    `document.getElementById('pdf-frame')?.remove();
     const frame = document.createElement('iframe');
     frame.id = 'pdf-frame';
     frame.style = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:99;background:white';
     frame.src = URL.createObjectURL(new Blob([arguments[0]], { type: 'application/pdf' }));
     document.body.appendChild(frame);
     return null`,
    pdf,
  );
}

const PHISHING = 'Sessione scaduta: reinserisci il PIN del Vault';

test('a PDF\'s own scripts raise no dialog and leave the window working', async (t) => {
  const app = await desk.launch();
  const cases = [
    ['an alert on opening', `app.alert('${PHISHING}');`],
    ['alerts in an endless loop', `for (;;) app.alert('${PHISHING}');`],
  ];
  for (const [what, script] of cases) {
    await t.test(what, async () => {
      await showPdf(app, pdfRunning(script));
      // The viewer has the document, has drawn its page and knows the document's scripts.
      const viewer = await waitFor(
        () =>
          app
            .inFrames(['#pdf-frame', 'iframe'], () =>
              app.execAsync(`const done = arguments[0];
                const viewer = window.PDFViewerApplication;
                const doc = viewer && viewer.pdfDocument;
                if (!doc || viewer.pdfViewer.getPageView(0)?.renderingState !== 3) return done(null);
                doc.getJSActions().then((actions) => done({
                  scripts: JSON.stringify(actions),
                  scripting: viewer.pdfViewer.enableScripting,
                  scriptingOption: PDFViewerApplicationOptions.get('enableScripting'),
                }), () => done(null));`),
            )
            .catch(() => null),
        { what: 'the PDF viewer to show the document', timeout: 60000 },
      );
      assert.match(viewer.scripts, /app\.alert/, 'the document carries its script');
      assert.deepEqual({ scripting: viewer.scripting, scriptingOption: viewer.scriptingOption }, { scripting: false, scriptingOption: false });
      // Nothing of the document ran: no dialog was raised, not even one to drop.
      assert.equal(await app.dialogWindow(), '', 'no dialog shows');
      assert.equal(desk.log().match(DROPPED), null, 'no dialog was even raised');
      // The page and the shell still answer.
      assert.equal(await app.exec('return document.title'), 'Velmora');
      assert.deepEqual(await app.invoke('secure_store_get', { key: 'absent' }), { ok: null });
      await app.exec("document.getElementById('pdf-frame').remove(); return null");
    });
  }
  assert.equal(await app.close(), 0);
});

test('only the app\'s main frame raises dialogs: a frame\'s own are dropped and noted once', async () => {
  const app = await desk.launch();
  const before = (desk.log().match(DROPPED) ?? []).length;
  // Each frame raises a hundred alerts, a confirmation and a prompt, then reports their answers;
  // each dialog call returns only once the shell has answered it.
  const answers = await app.execAsync(
    `const done = arguments[0];
     const frames = [['same origin', ''], ['opaque origin', 'allow-scripts allow-modals']];
     const results = {};
     const next = () => {
       const entry = frames.shift();
       if (!entry) return done(results);
       const [name, sandbox] = entry;
       const frame = document.createElement('iframe');
       if (sandbox) frame.sandbox = sandbox;
       frame.srcdoc = '<script>const got = []; for (let i = 0; i < 100; i++) got.push(alert("${PHISHING} " + i));' +
         'got.push(confirm("Confermi?"), prompt("PIN?", "0000")); parent.postMessage(JSON.stringify(got), "*");<\\/script>';
       const heard = (e) => {
         if (e.source !== frame.contentWindow) return;
         removeEventListener('message', heard);
         results[name] = JSON.parse(e.data);
         frame.remove();
         next();
       };
       addEventListener('message', heard);
       document.body.appendChild(frame);
     };
     next();`,
  );
  const dismissed = [...Array(100).fill(null), false, null];
  assert.deepEqual(answers, { 'same origin': dismissed, 'opaque origin': dismissed });
  assert.equal(await app.dialogWindow(), '', 'no dialog shows');
  assert.equal((desk.log().match(DROPPED) ?? []).length - before, 1, 'noted once');
  assert.ok(!desk.log().includes(PHISHING), 'the dropped texts are not printed');

  // The page's own alert still shows.
  await app.exec('window.__answer = undefined; setTimeout(() => { window.alert("Fatto."); window.__answer = "closed"; }, 50); return null');
  await app.answerDialog('Return');
  await waitFor(async () => (await app.dialogWindow()) === '', { what: 'the dialog to close' });
  assert.equal(await waitFor(() => app.exec('return window.__answer ?? null'), { what: 'the alert to return' }), 'closed');
  assert.equal(await app.close(), 0);
});

// Samples one pixel of the screen as fast as it can from when it prints "ready" until it has seen
// `settled` samples of the colour `want` in a row (of any one colour, for "any"; or, should that
// never come, a few million samples); prints the runs of colours seen, in order.
const SAMPLER = `
import json, sys
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
x, y, want, settled = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
root = Gdk.get_default_root_window()
runs = []
print('ready', flush=True)
for _ in range(5000000):
    if runs and want in (runs[-1][0], 'any') and runs[-1][1] >= settled:
        break
    pixel = Gdk.pixbuf_get_from_window(root, x, y, 1, 1).get_pixels()[:3].hex()
    if runs and runs[-1][0] == pixel:
        runs[-1][1] += 1
    else:
        runs.append([pixel, 1])
print(json.dumps(runs), flush=True)
`;

function sampleScreen(x, y, want, settled) {
  const child = spawn('/usr/bin/python3', ['-c', SAMPLER, String(x), String(y), want, String(settled)], {
    env: desk.baseEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (b) => (err += b));
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (b) => {
      out += b;
      if (out.startsWith('ready\n')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`the sampler ended (${code}): ${err}`)));
  });
  const runs = new Promise((resolve, reject) => {
    child.once('exit', (code) => (code === 0 ? resolve(JSON.parse(out.slice('ready\n'.length))) : reject(new Error(err))));
  });
  return { ready, runs };
}

test('a window locked while minimised shows no frame from before the lock when it comes back', async () => {
  const app = await desk.launch();
  const BEFORE = 'ff00ff';
  const AFTER = '00ff00';
  // The page covers itself in one colour and turns to another when it hears of the lock.
  await app.execAsync(
    `const done = arguments[0];
     const plate = document.createElement('div');
     plate.style = 'position:fixed;inset:0;z-index:2147483647;background:#${BEFORE}';
     document.body.appendChild(plate);
     const shell = window.__VELMORA_SHELL__;
     const handler = shell.registerCallback(() => {
       plate.style.background = '#${AFTER}';
       window.__lockHeard = true;
     });
     // The page is busy for a while as it comes back (as a page under load is): the web view
     // then shows what it kept from before, unless something else covers it.
     document.addEventListener('visibilitychange', () => {
       if (document.visibilityState !== 'visible' || !window.__lockHeard) return;
       const until = performance.now() + 1500;
       while (performance.now() < until);
     });
     shell.invoke('event.listen', { event: 'vl://lock-vault', target: { kind: 'Any' }, handler })
       .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));`,
  );
  const id = await app.windowId();
  await app.activate();
  const { x, y, width, height } = await app.windowGeometry(id);
  const centre = [x + Math.floor(width / 2), y + Math.floor(height / 2)];
  const shownBefore = sampleScreen(...centre, BEFORE, 3);
  await shownBefore.ready;
  await shownBefore.runs;

  for (let round = 1; round <= 5; round += 1) {
    const seen = sampleScreen(...centre, AFTER, 20);
    await seen.ready;
    await app.minimize();
    await desk.focusAway();
    await waitFor(() => app.exec('return window.__lockHeard === true'), { what: 'the page to hear of the lock', interval: 10 });
    await app.activate();
    const runs = await seen.runs;
    // Sampled from before the window went: the colour from before shows until it is hidden.
    const afterHiding = runs.slice(runs.findIndex(([colour]) => colour !== BEFORE));
    assert.ok(!afterHiding.some(([colour]) => colour === BEFORE), `round ${round}: the colours shown: ${JSON.stringify(runs)}`);
    // Back to the colour from before for the next round.
    await app.exec(`window.__lockHeard = false; document.querySelector('div[style*="2147483647"]').style.background = '#${BEFORE}'; return null`);
    const again = sampleScreen(...centre, BEFORE, 3);
    await again.ready;
    await again.runs;
  }
  assert.equal(await app.close(), 0);
});

/** The program's web processes: WebKit's, started with the desktop's HOME. */
async function webProcesses() {
  const found = [];
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    const program = (await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).split('\0')[0];
    if (!program.endsWith('/WebKitWebProcess')) continue;
    const environ = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
    if (environ.split('\0').includes(`HOME=${desk.home}`)) found.push(Number(pid));
  }
  return found;
}

test('a web process killed with a document open: no frame of it after, then the page as at a launch', { timeout: 300000 }, async () => {
  const app = await desk.launch();
  const DOCUMENT = 'ff00ff';
  const COVER = '020817';
  // WebDriver ends its session when the page's process dies: what follows the kill is seen on the
  // screen. The point watched is one of the sign-in screen's (in its button, beside the label),
  // which the page shows at a launch when no session is stored.
  const point = await waitFor(
    () =>
      app.exec(`const button = document.querySelector('[data-testid="login-form"] button[type="submit"]');
        if (!button || document.getAnimations().length > 0) return null;
        const r = button.getBoundingClientRect();
        return { x: Math.round(r.left + 6), y: Math.round(r.top + r.height / 2) };`),
    { what: 'the sign-in screen at rest' },
  );
  const id = await app.windowId();
  await app.activate();
  const { x, y } = await app.windowGeometry(id);
  const at = [x + point.x, y + point.y];
  const launched = sampleScreen(...at, 'any', 50);
  await launched.ready;
  const signIn = (await launched.runs).at(-1)[0];
  assert.ok(![DOCUMENT, COVER].includes(signIn), `the sign-in screen's colour there, ${signIn}, tells it from the document and the cover`);

  await showPdf(app, pdfPainted('1 0 1'));
  await waitFor(
    () =>
      app
        .inFrames(['#pdf-frame', 'iframe'], () => app.exec('return window.PDFViewerApplication?.pdfViewer.getPageView(0)?.renderingState === 3'))
        .catch(() => false),
    { what: 'the PDF viewer to draw the document', timeout: 60000 },
  );
  const shown = sampleScreen(...at, DOCUMENT, 3);
  await shown.ready;
  await shown.runs;

  const seen = sampleScreen(...at, signIn, 20);
  await seen.ready;
  const killed = await webProcesses();
  assert.ok(killed.length > 0, 'the program has a web process');
  for (const pid of killed) process.kill(pid, 'SIGKILL');
  const runs = await seen.runs;
  const afterKill = runs.slice(runs.findIndex(([colour]) => colour !== DOCUMENT));
  assert.ok(!afterKill.some(([colour]) => colour === DOCUMENT), `the colours shown: ${JSON.stringify(runs)}`);
  assert.equal(runs.at(-1)[0], signIn, `the sign-in screen comes back: ${JSON.stringify(runs)}`);
  assert.match(desk.log(), /the page's web process ended \(.+\): loading the page again/);
  assert.equal(await app.close(), 0);
});
