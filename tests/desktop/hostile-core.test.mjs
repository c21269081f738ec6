// The real program against a hostile core: a sign-in whose reply never ends (plain, or gzip that
// unpacks without end) or lies about its length. The page refuses the reply at its bound, and the
// transfer must end below the page too: the core sees the connection closed while it still had
// more to send, so the web view's network process does not go on gathering what the page will
// never read. Printed per case: how much the core sent, and the network and web processes' peak
// rise over their level before the sign-in. What the network process takes in before the page has
// seen its bound depends on how fast the core sends and how busy the machine is (on loopback under
// load, tens to a few hundred MB), so it is printed, not bounded here; the browser suite bounds it
// where the engine reads no faster than the page.
//   node --import tsx --test tests/desktop/hostile-core.test.mjs   (after scripts/setup.sh)

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { startStubCore } from '../../web/api/testing/stubCore.ts';
import { processTree, programPeaks, programPid } from '../../bench/process-memory.mjs';
import { Desktop, waitFor } from './driver.mjs';
import { buildProgram, CORE_PORT, pageOf } from './road.mjs';

const MB = 1024 * 1024;
let core;
let desk;

before(async () => {
  core = await startStubCore({ port: CORE_PORT, anyOrigin: true });
  desk = await Desktop.start({ binary: buildProgram() });
});

after(async () => {
  await desk?.stop();
  await core?.close();
});

/** Starts the peak count (VmHWM) of the program's WebKit processes again from their level now. */
async function resetPeaks(pid) {
  for (const child of (await processTree(pid)).slice(1)) await writeFile(`/proc/${child}/clear_refs`, '5').catch(() => undefined);
}

test('a sign-in reply past its bound ends in the network process too', async (t) => {
  const cases = [
    ['a body without end', { body: '{"signature":"', endless: true }],
    ['a gzip body that unpacks without end', { body: '{"signature":"', endless: true, gzip: true }],
    ['a 300 MB body announced as 20 bytes', { body: '{"signature":"s"}', padTo: 300 * MB, headers: { 'content-length': '20' } }],
  ];
  for (const [what, reply] of cases) {
    await t.test(what, async () => {
      const app = await desk.launch();
      try {
        const page = pageOf(app);
        await page.shows('login-form');
        const pid = await waitFor(() => programPid(desk.home), { what: 'the program' });
        core.reset();
        core.route('POST /api/auth/login-sign', reply);
        await resetPeaks(pid);
        const before = await programPeaks(pid);
        await page.fill('input[name="identifier"]', 'ana@example.test');
        await page.fill('input[name="password"]', 'secret password 1');
        await page.submit('login-form');
        const error = await waitFor(() => app.exec("return document.querySelector('[data-testid=signin-error]')?.textContent || null"), {
          what: 'the sign-in error',
          timeout: 60000,
        });
        assert.equal(error, 'Errore durante il login');
        // The transfer has ended once the core sees its connection closed (a body without end
        // would otherwise go on until the test's own time runs out).
        const stream = core.streams[0];
        if (stream) {
          let closed = false;
          void stream.closed.then(() => (closed = true));
          await waitFor(() => closed, { what: 'the core to see its connection closed', timeout: 60000 });
        }
        const peak = await programPeaks(pid);
        const rise = (kind) => ((peak[kind] ?? 0) - (before[kind] ?? 0)) / 1024;
        console.log(
          `${what}: ${(core.streams[0]?.sent ?? 0) / MB | 0} MB sent before the connection closed; ` +
            `peak rise: network process ${rise('network').toFixed(1)} MB, web process ${rise('web').toFixed(1)} MB`,
        );
      } finally {
        await app.close();
      }
    });
  }
});
