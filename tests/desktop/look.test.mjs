// How the real program looks and speaks under Xvfb: the page's dark background from the
// window's first frame, Chinese drawn with real glyphs, and the shell's own script dialogs
// (titled "Velmora", buttons in the page's language, which no other frame can set).
//   node --test tests/desktop/look.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Desktop, waitFor } from './driver.mjs';

const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
const TITLE = 'Velmora · Quantum-Safe Endpoint';
let desk;

before(async () => {
  desk = await Desktop.start({ binary });
});

after(async () => {
  await desk?.stop();
});

/** The colour of one pixel of an X window, as [r, g, b]. */
async function pixel(id, x, y) {
  const out = await desk.x('import', ['-window', id, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
  const hex = out.match(/#([0-9A-Fa-f]{6})/)[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

async function visibleWindow(name) {
  const out = await desk.x('xdotool', ['search', '--onlyvisible', '--name', name]).catch(() => '');
  return out.split('\n').filter(Boolean).pop() ?? '';
}

test('the window is dark from its first frame: no light frame before the page paints', async () => {
  // Samples a corner of the window (where the page draws only its background) from the moment it
  // is mapped until the page has loaded.
  const samples = [];
  let loaded = false;
  const sampling = (async () => {
    let id = '';
    while (!loaded && !id) id = await visibleWindow(`^${TITLE}$`);
    while (!loaded || samples.length < 3) {
      try {
        samples.push(await pixel(id, 6, 700));
      } catch {
        // The window may not be drawable for a moment while it maps.
      }
    }
  })();
  const app = await desk.launch();
  loaded = true;
  await sampling;
  const light = samples.filter((rgb) => rgb.some((c) => c > 0x40));
  assert.deepEqual(light, [], `light samples among ${samples.length}: ${JSON.stringify(light.slice(0, 5))}`);
  assert.equal(await app.close(), 0);
});

test('Chinese screens are drawn with CJK glyphs, not boxes', async () => {
  const families = await promisify(execFile)('fc-list', [':lang=zh', 'family']).then((r) => r.stdout);
  assert.match(families, /Noto Sans CJK/, 'a CJK font is installed');

  const app = await desk.launch();
  await app.exec('localStorage.setItem("vl_desktop_lang", "zh"); location.reload(); return null');
  await waitFor(() => app.exec('return document.documentElement.lang === "zh" && !!document.querySelector("[role=tab]")'), {
    what: 'the Chinese sign-in screen',
  });
  // Each character of the login tab drawn with the tab's own font, next to a code point no font
  // covers (drawn as the missing-glyph box): real glyphs differ from the box and from each other.
  const drawn = await app.exec(`
    const tab = document.querySelector('[role=tab]');
    const style = getComputedStyle(tab);
    const canvas = document.createElement('canvas');
    canvas.width = 48; canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const shape = (ch) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.font = style.fontWeight + ' 32px ' + style.fontFamily;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'top';
      ctx.fillText(ch, 4, 4);
      return Array.from(ctx.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3)).join(',');
    };
    const chars = Array.from(tab.textContent.trim());
    return { chars, shapes: chars.map(shape), box: shape('\\u{10FFFD}') };`);
  assert.ok(drawn.chars.length >= 2, `the tab text: ${drawn.chars.join('')}`);
  for (const [i, shape] of drawn.shapes.entries()) {
    assert.notEqual(shape, drawn.box, `${drawn.chars[i]} is drawn as the missing-glyph box`);
  }
  assert.notEqual(drawn.shapes[0], drawn.shapes[1], 'two different characters look alike');
  assert.equal(await app.close(), 0);
});

test('alerts and confirmations are the shell\'s own dialogs, titled "Velmora", buttons in the page\'s language', async (t) => {
  const app = await desk.launch();
  const dialog = () => app.dialogWindow();
  // Opens a dialog from the page without waiting for it: the page is blocked while it shows.
  const open = (kind) =>
    app.exec(`window.__answer = undefined; setTimeout(() => { window.__answer = window.${kind}('Procedere?'); }, 50); return null`);
  // The page is asked only once the dialog is gone.
  const answered = async () => {
    await waitFor(async () => (await dialog()) === '', { what: 'the dialog to close' });
    const got = await waitFor(() => app.exec('return window.__answer === undefined ? null : { value: window.__answer }'), {
      what: 'the answer',
    });
    return got.value;
  };
  const press = (keys) => app.answerDialog(keys);
  const pageLanguage = async (code) => {
    await app.exec(`localStorage.setItem("vl_desktop_lang", "${code}"); location.reload(); return null`);
    await waitFor(() => app.exec(`return document.documentElement.lang === "${code}" && !!document.querySelector("[role=tab]")`), {
      what: `the page in ${code}`,
    });
  };

  await t.test('Italian page: "Annulla" answers the confirmation with false, the default button with true', async () => {
    await pageLanguage('it');
    await open('confirm');
    // The English "Cancel" is not there: alt+c leaves the dialog open, and the key after it
    // answers it with the default button.
    await press('alt+c');
    await press('Return');
    assert.equal(await answered(), true);
    await open('confirm');
    await press('alt+a');
    assert.equal(await answered(), false);
  });

  await t.test('English page: "Cancel"', async () => {
    await pageLanguage('en');
    await open('confirm');
    await press('alt+c');
    assert.equal(await answered(), false);
  });

  await t.test('a frame cannot set the buttons\' language: the English page\'s stay English', async () => {
    const refused = () => (desk.log().match(/language message refused/g) ?? []).length;
    const before = refused();
    // A frame of the page posts Italian on the shell's language channel: the bare tag, and with
    // a token of its own.
    await app.execAsync(
      `const done = arguments[0];
       const frame = document.createElement('iframe');
       frame.srcdoc = '<script>const channel = webkit.messageHandlers.velmoraLanguage;' +
         'channel.postMessage("it"); channel.postMessage(JSON.stringify({ token: "guess", lang: "it" }));' +
         'parent.postMessage("posted", "*");<\\/script>';
       addEventListener('message', function heard(e) {
         if (e.source !== frame.contentWindow) return;
         removeEventListener('message', heard);
         frame.remove();
         done(null);
       });
       document.body.appendChild(frame);`,
    );
    // Messages reach the shell in order: once it has answered a later call of the page, it has
    // handled the frame's.
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'absent' }), { ok: null });
    await open('confirm');
    await press('alt+c');
    assert.equal(await answered(), false);
    assert.equal(refused() - before, 2);
  });

  await t.test('an alert is closed by its one button', async () => {
    await app.exec('window.__answer = undefined; setTimeout(() => { window.alert("Fatto."); window.__answer = "closed"; }, 50); return null');
    await press('Return');
    assert.equal(await answered(), 'closed');
  });

  assert.equal(await app.close(), 0);
});
