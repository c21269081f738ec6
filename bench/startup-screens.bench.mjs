// Start-up benchmark of the screens in the real program under a private Xvfb display, against
// the stand-in core: time from process start to the sign-in screen being interactive (empty
// store), and, with a stored session, to the unlock screen being interactive (every start
// with a session ends on the lock screen) and from the PIN's submission to the home screen.
// Prints one line per run and the medians.
//   node bench/startup-screens.bench.mjs [runs]
// The program is built as for the desktop end-to-end test, for a core on port 18788 unless
// VELMORA_E2E_CORE_PORT says otherwise (so the benchmark and the test can run side by side).

import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Desktop, waitFor } from '../tests/desktop/driver.mjs';

// The port decides the build, so it is set before the shared steps are loaded.
process.env.VELMORA_E2E_CORE_PORT ??= '18788';
const { buildProgram, pageOf, registerUser, startCore } = await import('../tests/desktop/road.mjs');

const runs = Number(process.argv[2] ?? 5);
const PIN = '318207';
const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : 'n/a');

// Wall-clock start of a process, from its start time in clock ticks after boot.
async function processStartMs(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const uptime = Number((await readFile('/proc/uptime', 'utf8')).split(' ')[0]);
  const bootMs = Date.now() - uptime * 1000;
  return bootMs + (startTicks * 1000) / 100;
}

// Wall-clock time at which the page marked a screen as shown.
function screenMark(app, screen) {
  return waitFor(
    () =>
      app.exec(
        `const m = performance.getEntriesByName(arguments[0])[0];
         return m ? performance.timeOrigin + m.startTime : null;`,
        `velmora-screen:${screen}`,
      ),
    { what: `the ${screen} screen`, timeout: 30000 },
  );
}

async function sinceStart(desk, app, screen) {
  const at = await screenMark(app, screen);
  const pid = Number(await desk.x('xdotool', ['getwindowpid', await app.windowId()]));
  return Math.round(at - (await processStartMs(pid)));
}

// BINARY runs another build of the program (its page must speak to the core on this port).
const binary = process.env.BINARY ? path.resolve(process.env.BINARY) : buildProgram();
const core = await startCore();
const work = await mkdtemp(path.join(tmpdir(), 'velmora-bench-home-'));

// One program launch on a display, driver and window manager of its own, with the given HOME.
async function launch(home, run) {
  await mkdir(home, { recursive: true });
  const desk = await Desktop.start({ binary, home });
  const logged = desk.log().length;
  try {
    const app = await desk.launch();
    await run(desk, app);
    // A window that does not close in time ends with the display when the desktop stops.
    await app.close().catch(() => {});
  } finally {
    await desk.stop();
  }
  return desk.log().slice(logged);
}

// A run whose program ends unexpectedly is reported and left out of the figures.
async function attempt(i, run) {
  try {
    await run();
  } catch (e) {
    console.log(`run ${i + 1}: failed (${e.message})`);
  }
}

const signin = [];
const unlock = [];
const toHome = [];
try {
  for (let i = 0; i < runs; i++) {
    await attempt(i, () =>
      launch(path.join(work, `fresh-${i}`), async (desk, app) => {
        signin.push(await sinceStart(desk, app, 'signin'));
        console.log(`run ${i + 1}: empty store, sign-in screen interactive after ${signin.at(-1)} ms`);
      }),
    );
  }

  const home = path.join(work, 'signed-in');
  const user = await registerUser('benchmark password');
  await launch(home, async (_desk, app) => {
    const page = pageOf(app);
    await page.login(user);
    await page.enrol(user, 'Benchmark');
    await page.setPin(PIN);
  });

  for (let i = 0; i < runs; i++) {
    await attempt(i, () =>
      launch(home, async (desk, app) => {
        const page = pageOf(app);
        unlock.push(await sinceStart(desk, app, 'unlock'));
        await page.shows('unlock-form');
        const submitted = await app.exec('return performance.timeOrigin + performance.now()');
        await page.enterPin(PIN);
        toHome.push(Math.round((await screenMark(app, 'shell')) - submitted));
        console.log(`run ${i + 1}: stored session, unlock screen interactive after ${unlock.at(-1)} ms; PIN to home ${toHome.at(-1)} ms`);
      }),
    );
  }
} finally {
  await core.stop();
  await rm(work, { recursive: true, force: true });
}
console.log(
  `medians: sign-in screen ${median(signin)} ms after process start (${signin.length} runs); with a stored session ` +
    `the unlock screen ${median(unlock)} ms after process start (${unlock.length} runs), home ${median(toHome)} ms ` +
    `after the PIN's submission (${toHome.length} runs)`,
);
