// The page's cost of a 60 s voice message in the real web view: the desktop program under a
// private Xvfb display (with a private PulseAudio server whose null sink takes the sound) receives
// a 60 s, 12 kHz voice message (1.44 MB of WAV) from a second node. Two times are taken inside the
// page: decrypting it (from the bubble waiting for its content to the bubble ready to play, after
// a lock and unlock has emptied the cache) and opening it (from the click on play to the audio
// element playing: decoding the base64, the in-memory object URL and the media pipeline). Each
// is given as a share of the recording's own 60 s.
//   node --import tsx bench/voice-message.bench.mjs [runs]
// Built as for the desktop end-to-end test, for a core on port 18793 unless VELMORA_E2E_CORE_PORT says otherwise.

import { accountWithFriendNode } from '../core/testing/index.ts';
import { Desktop, waitFor } from '../tests/desktop/driver.mjs';
import { PulseServer } from '../tests/desktop/pulse-server.mjs';

process.env.VELMORA_E2E_CORE_PORT ??= '18793';
const { buildProgram, CORE, pageOf, startCore } = await import('../tests/desktop/road.mjs');

const runs = Number(process.argv[2] ?? 3);
const SECONDS = 60;
const RATE = 12000;
const PIN = '274916';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** A 60 s, 12 kHz, 16-bit mono WAV of a gliding tone that swells and fades every second. */
function wavOf(seconds) {
  const n = seconds * RATE;
  const wav = Buffer.alloc(44 + 2 * n);
  wav.write('RIFF', 0, 'latin1');
  wav.writeUInt32LE(36 + 2 * n, 4);
  wav.write('WAVEfmt ', 8, 'latin1');
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(2 * RATE, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36, 'latin1');
  wav.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) {
    const t = i / RATE;
    const v = Math.sin(Math.PI * (t % 1)) * 0.5 * Math.sin(2 * Math.PI * (300 + 200 * Math.sin(t)) * t);
    wav.writeInt16LE(Math.round(v * 32767), 44 + 2 * i);
  }
  return wav;
}

const binary = buildProgram();
const core = await startCore();
const pulse = await PulseServer.start({ speaker: true });
const desk = await Desktop.start({ binary, env: pulse.env });
try {
  const { user: ana, friendNode: b } = await accountWithFriendNode(CORE);
  const app = await desk.launch();
  const page = pageOf(app);
  const me = await page.setUpNode(ana, 'Bench Desk', PIN);

  const audio = wavOf(SECONDS);
  const waveform = Array.from({ length: 36 }, (_, i) => 0.3 + 0.7 * Math.abs(Math.sin(i)));
  const message = await b.sendVoiceMessage(me, audio, SECONDS, waveform);
  const player = `[data-testid="message"][data-id="${message.id}"] [data-testid="voice-player"]`;
  const state = () => app.exec('const e = document.querySelector(arguments[0]); return e ? e.dataset.state : null', player);
  const click = async (css) => app.click(await waitFor(() => app.find(css), { what: css }));
  await click('[data-testid="sidebar"] nav button:nth-child(3)');
  await click(`[data-testid="peer-row"][data-id="${b.id}"]`);
  await waitFor(async () => (await state()) === 'paused', { what: 'the voice bubble', timeout: 60000 });

  const decrypts = [];
  const opens = [];
  for (let run = 0; run < runs; run++) {
    await click('[data-testid="lock-button"]');
    await page.shows('unlock-screen');
    // Watches the bubble from the unlock on: when it waits for its content, when it can play.
    await app.exec(
      `const w = window; w.__voice = { start: 0, end: 0 };
       const look = () => {
         const s = document.querySelector(arguments[0])?.dataset.state;
         if (!w.__voice.start && s === 'decrypting') w.__voice.start = performance.now();
         if (w.__voice.start && !w.__voice.end && s === 'paused') { w.__voice.end = performance.now(); obs.disconnect(); }
       };
       const obs = new MutationObserver(look);
       obs.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] });`,
      player,
    );
    await page.enterPin(PIN);
    const decrypt = await waitFor(() => app.exec('return window.__voice.end ? window.__voice.end - window.__voice.start : 0'), { what: 'the decryption', timeout: 60000 });
    // Opening: from the click on play (a user's click, as playback wants one) to the element playing.
    await app.exec(
      `const w = window; w.__open = { start: 0, end: 0 };
       document.addEventListener('click', () => { w.__open.start ||= performance.now(); }, { capture: true, once: true });
       const obs = new MutationObserver(() => {
         if (document.querySelector(arguments[0])?.dataset.state === 'playing') { w.__open.end = performance.now(); obs.disconnect(); }
       });
       obs.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-state'] });`,
      player,
    );
    await click(`${player} [data-testid="voice-play"]`);
    const open = await waitFor(() => app.exec('return window.__open.end ? window.__open.end - window.__open.start : 0'), { what: 'the playback', timeout: 60000 });
    await click(`${player} [data-testid="voice-play"]`);
    decrypts.push(decrypt);
    opens.push(open);
    console.log(`run ${run + 1}: decrypted in ${decrypt.toFixed(1)} ms, opened and playing in ${open.toFixed(1)} ms`);
  }
  const d = median(decrypts);
  const o = median(opens);
  const share = (ms) => `${((ms / (SECONDS * 1000)) * 100).toFixed(2)} % of the recording's ${SECONDS} s`;
  console.log(`60 s voice message (${audio.length} bytes of WAV): decrypt median ${d.toFixed(1)} ms (${share(d)}), open median ${o.toFixed(1)} ms (${share(o)})`);
  console.log(`decrypt and open together: ${(d + o).toFixed(1)} ms, ratio to the duration ${((d + o) / (SECONDS * 1000)).toFixed(4)}`);
} finally {
  await desk.stop();
  await pulse.stop();
  await core.stop();
}
