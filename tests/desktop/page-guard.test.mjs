// What the real program shows is the app's own page only: a PDF's own scripts (an `app.alert`
// once, or in an endless loop) raise no dialog in the web view's PDF viewer and leave the window
// working; a dialog of any frame but the app's main frame is dropped, noted once, while the
// page's own still show; and a window minimised and locked never shows, when it comes back, a
// frame the page drew before the lock.
//   node --test tests/desktop/page-guard.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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

/** A one-page PDF whose opening runs the JavaScript `js` (a PDF literal string: balanced brackets). */
function pdfRunning(js) {
  const objects = [
    '<</Type/Catalog/Pages 2 0 R/OpenAction 4 0 R>>',
    '<</Type/Pages/Kids[3 0 R]/Count 1>>',
    '<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>',
    `<</Type/Action/S/JavaScript/JS(${js})>>`,
  ];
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

const PHISHING = 'Sessione scaduta: reinserisci il PIN del Vault';

test('a PDF\'s own scripts raise no dialog and leave the window working', async (t) => {
  const app = await desk.launch();
  const cases = [
    ['an alert on opening', `app.alert('${PHISHING}');`],
    ['alerts in an endless loop', `for (;;) app.alert('${PHISHING}');`],
  ];
  for (const [what, script] of cases) {
    await t.test(what, async () => {
      // Shown as the preview shows a PDF: a frame on the page's in-memory object.
      await app.exec(
        `document.getElementById('pdf-frame')?.remove();
         const frame = document.createElement('iframe');
         frame.id = 'pdf-frame';
         frame.style = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:99;background:white';
         frame.src = URL.createObjectURL(new Blob([arguments[0]], { type: 'application/pdf' }));
         document.body.appendChild(frame);
         return null`,
        pdfRunning(script),
      );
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
// `settled` samples of the colour `want` in a row (or, should that never come, a few million
// samples); prints the runs of colours seen, in order.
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
    if runs and runs[-1][0] == want and runs[-1][1] >= settled:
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
