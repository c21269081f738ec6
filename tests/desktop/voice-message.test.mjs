// Voice messages and dictation with real sound through the real program: espeak-ng speaks a short
// English phrase into a private PulseAudio server's pipe source, the program's microphone. The
// window records it with the recorder bar and sends it to a second node (the stand-in core's
// simulated client), which decrypts it; the window plays voice bubbles through the server's null
// sink; and dictation brings recognised words back into the composer, or sends them at once.
//
//   node --import tsx --test tests/desktop/voice-message.test.mjs   (after scripts/setup.sh)

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { accountWithFriendNode, pqc } from '../../core/testing/index.ts';
import { Desktop, waitFor } from './driver.mjs';
import { PulseServer } from './pulse-server.mjs';
import { buildProgram, CORE, pageOf, startCore } from './road.mjs';

const PHRASE = 'hello world this is a test';
const PIN = '520917';
const MIC_RATE = 48000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work;
let pulse;
let core;
let desk;
let app;
let page;
let bob;
let b;
let me;
let spoken; // the phrase as the microphone's float samples
let phraseWav; // the phrase as a 12 kHz 16-bit WAV, for the other node's voice message

const js = (script, ...args) => app.exec(script, ...args);
const clickCss = async (css) => app.click(await waitFor(() => app.find(css), { what: css }));
const attr = (css, name) =>
  js('const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null', css, name);
const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css);
const composerValue = () => js('const e = document.querySelector(\'[data-testid="composer-input"]\'); return e ? e.value : null');

/** The words of the phrase that a text holds (each counted once). */
function overlap(text) {
  const said = new Set(String(text).toLowerCase().split(/[^a-z]+/).filter(Boolean));
  return PHRASE.split(' ').filter((w, i, all) => all.indexOf(w) === i && said.has(w)).length;
}

function parseWav(bytes) {
  const wav = Buffer.from(bytes);
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.equal(wav.toString('latin1', 36, 40), 'data');
  const samples = new Int16Array(Math.floor((wav.length - 44) / 2));
  for (let i = 0; i < samples.length; i++) samples[i] = wav.readInt16LE(44 + 2 * i);
  return { rate: wav.readUInt32LE(24), channels: wav.readUInt16LE(22), bits: wav.readUInt16LE(34), samples };
}

/** Seconds of 50 ms windows whose level reaches a tenth of the loudest window's. */
function loudSeconds(samples, rate) {
  const size = Math.round(rate / 20);
  const levels = [];
  for (let at = 0; at + size <= samples.length; at += size) {
    let sum = 0;
    for (let i = at; i < at + size; i++) sum += samples[i] * samples[i];
    levels.push(Math.sqrt(sum / size));
  }
  const peak = Math.max(...levels);
  return { peak, seconds: levels.filter((l) => l >= peak / 10).length / 20 };
}

/** Records the phrase with the bar in a mode, then presses the given button. */
async function speakInto(startButton, finishButton) {
  const clicked = Date.now();
  await clickCss(`[data-testid="${startButton}"]`);
  await waitFor(() => pulse.capturing(), { what: 'the program recording from the server', timeout: 20000 });
  const startedSpeaking = Date.now();
  await pulse.play(spoken);
  await sleep(300);
  await clickCss(`[data-testid="${finishButton}"]`);
  return { clicked, startedSpeaking, finished: Date.now() };
}

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), 'velmora-voice-message-'));
  const said = path.join(work, 'phrase.wav');
  execFileSync('espeak-ng', ['-v', 'en-us+m3', '-s', '110', '-w', said, PHRASE]);
  const raw = path.join(work, 'phrase.f32');
  execFileSync('sox', [said, '-r', String(MIC_RATE), '-c', '1', '-e', 'floating-point', '-b', '32', '-t', 'raw', raw, 'gain', '-n', '-3']);
  const floats = await readFile(raw);
  spoken = new Float32Array(floats.buffer, floats.byteOffset, floats.length / 4);
  phraseWav = path.join(work, 'phrase-12k.wav');
  execFileSync('sox', [said, '-r', '12000', '-c', '1', '-e', 'signed-integer', '-b', '16', phraseWav]);

  const binary = buildProgram();
  core = await startCore();
  pulse = await PulseServer.start({ speaker: true });
  pulse.feedQueue(MIC_RATE);
  let ana;
  ({ user: ana, friend: bob, friendNode: b } = await accountWithFriendNode(CORE));
  desk = await Desktop.start({ binary, env: { ...pulse.env, VELMORA_CONSOLE: process.env.VELMORA_E2E_LOG ? '1' : '' } });
  app = await desk.launch();
  page = pageOf(app);
  me = await page.setUpNode(ana, 'Ana Desk', PIN);
  await clickCss('[data-testid="sidebar"] nav button:nth-child(3)');
  await clickCss(`[data-testid="peer-row"][data-id="${b.id}"]`);
  await page.shows('voice-record');
});

after(async () => {
  if (process.env.VELMORA_E2E_LOG) process.stderr.write(desk?.log() ?? '');
  await desk?.stop();
  await pulse?.stop();
  await core?.stop();
  if (work) await rm(work, { recursive: true, force: true });
});

/** Bob's newest voice message from the window, decrypted, with its clear metadata. */
async function bobsVoiceMessage() {
  const page = await b.listMessages(me.node_id);
  const m = page.messages.filter((x) => x.metadata?.is_voice === true).at(-1);
  if (!m) return null;
  return { id: m.id, metadata: m.metadata, content: JSON.parse(pqc.openMeshMessage(b.keys, m, b.id)) };
}

test('the spoken phrase, recorded in the window, reaches the other node as a voice message', async () => {
  const { clicked, finished } = await speakInto('voice-record', 'voice-send');
  const got = await waitFor(bobsVoiceMessage, { what: 'the voice message at the other node', timeout: 30000 });
  const { metadata, content } = got;
  assert.equal(content.isVoice, true);
  assert.equal(content.mimeType, 'audio/wav');
  const secs = content.durationSec;
  assert.equal(content.filename, `Messaggio Vocale (${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}).wav`);
  assert.deepEqual(metadata, { filename: content.filename, mime_type: 'audio/wav', size: content.size, is_voice: true, duration_sec: secs, waveform: content.waveform });
  assert.equal(content.waveform.length, 36);
  for (const bar of content.waveform) assert.ok(bar >= 0.12 && bar <= 1, `bar ${bar}`);
  // Speech has pauses: the bars are far from flat.
  assert.ok(Math.max(...content.waveform) - Math.min(...content.waveform) >= 0.3, `waveform ${content.waveform}`);

  const bytes = Buffer.from(content.base64, 'base64');
  assert.equal(bytes.length, content.size);
  const wav = parseWav(bytes);
  assert.deepEqual([wav.rate, wav.channels, wav.bits], [12000, 1, 16]);
  const seconds = wav.samples.length / wav.rate;
  const phraseSeconds = spoken.length / MIC_RATE;
  // The recording holds the whole phrase and no more than the time the test saw it run (plus
  // what waited in the microphone's pipe); its stated duration is its own length in whole seconds.
  assert.ok(seconds >= phraseSeconds, `${seconds} s recorded, the phrase is ${phraseSeconds} s`);
  assert.ok(seconds <= (finished - clicked) / 1000 + pulse.pipeSeconds + 0.1, `${seconds} s recorded in ${finished - clicked} ms`);
  // The stated duration counts from the native start to the stop, the samples from the first block.
  assert.ok(secs >= seconds - pulse.pipeSeconds - 1 && secs <= seconds + 1, `duration ${secs} s against ${seconds} s of samples`);
  const loud = loudSeconds(wav.samples, wav.rate);
  assert.ok(loud.peak > 1000, `peak level ${loud.peak}`);
  assert.ok(loud.seconds >= 1 && loud.seconds <= phraseSeconds + 0.5, `${loud.seconds} s of speech`);
});

test('the voice bubbles play in the window: own and the other node\'s, with seeking', async () => {
  // The own message, decrypted by the window: its stated duration, ready to play.
  const sent = await bobsVoiceMessage();
  const own = `[data-testid="message"][data-id="${sent.id}"] [data-testid="voice-player"]`;
  await waitFor(async () => (await attr(own, 'data-state')) === 'paused', { what: 'the own voice bubble', timeout: 20000 });
  const ownSecs = sent.content.durationSec;
  assert.equal(await textOf(`${own} [data-testid="voice-time"]`), `0:${String(ownSecs).padStart(2, '0')}`);
  await clickCss(`${own} [data-testid="voice-play"]`);
  await waitFor(async () => (await attr(own, 'data-state')) === 'playing', { what: 'the own bubble playing', timeout: 10000 });
  await waitFor(async () => (await attr(own, 'data-state')) === 'paused', { what: 'the own bubble played to its end', timeout: 20000 });

  // The other node's voice message: espeak's phrase as a 12 kHz WAV, sent by the simulated node.
  const audio = await readFile(phraseWav);
  const samples = parseWav(audio).samples;
  const waveform = Array.from({ length: 36 }, (_, i) => (i % 3 === 0 ? 1 : 0.4));
  const durationSec = Math.max(1, Math.round(samples.length / 12000));
  const message = await b.sendVoiceMessage(me, audio, durationSec, waveform);
  const theirs = `[data-testid="message"][data-id="${message.id}"] [data-testid="voice-player"]`;
  await waitFor(async () => (await attr(theirs, 'data-state')) === 'paused', { what: 'the other node\'s voice bubble decrypted', timeout: 20000 });
  const heights = await js(`return Array.from(document.querySelectorAll(arguments[0] + ' [data-testid="voice-bar"]')).map((b) => b.style.height)`, theirs);
  assert.deepEqual(heights, waveform.map((v) => (v === 1 ? '26px' : '10px')));
  // Bar 18 of 36: half way, and playing from there.
  await clickCss(`${theirs} [data-testid="voice-bar"]:nth-child(19)`);
  await waitFor(async () => (await attr(theirs, 'data-state')) === 'playing', { what: 'their bubble playing', timeout: 10000 });
  const shown = await textOf(`${theirs} [data-testid="voice-time"]`);
  const half = (samples.length / 12000) / 2;
  assert.match(shown, /^0:0\d \/ 0:0\d$/);
  assert.ok(Math.abs(Number(shown[2] + shown[3]) - half) <= 1, `${shown} after seeking to half of ${2 * half} s`);
  await waitFor(async () => (await attr(theirs, 'data-state')) === 'paused', { what: 'their bubble played to its end', timeout: 20000 });
  assert.equal(await js(`return document.querySelectorAll(arguments[0] + ' [data-played="true"]').length`, theirs), 0);
});

// The recording is a 12 kHz WAV, so nothing above 6 kHz reaches the recogniser, while its US
// English model was trained on 16 kHz speech; the core folds the top of the band upwards, which
// brings back about half of espeak-ng's phrase (3 of its 6 words here), but which words survive
// moves with where the recording starts and stops. So the words are checked to be recognised
// speech holding at least one word of the phrase, their overlap is reported, and silence, the
// control, gives no text at all.
const dictatedWords = /^[a-z']+( [a-z']+)*$/;

/** Waits for the composer to change from `before`, or for the bar's error. */
const dictated = (before) =>
  waitFor(
    async () => {
      const v = await composerValue();
      if (v !== before) return { text: v };
      const error = await textOf('[data-testid="voice-error"]');
      return error ? { error } : null;
    },
    { what: 'the dictation', timeout: 60000 },
  );

test('dictation: the spoken phrase comes back as words appended to the composer', async (t) => {
  await page.fill('[data-testid="composer-input"]', 'nota:');
  await speakInto('voice-dictate', 'voice-dictate-insert');
  const { text, error } = await dictated('nota:');
  assert.equal(error, undefined);
  assert.ok(text.startsWith('nota: '), text);
  const words = text.slice('nota: '.length);
  assert.match(words, dictatedWords);
  assert.ok(overlap(words) >= 1, `no word of "${PHRASE}" in "${words}"`);
  t.diagnostic(`dictated "${words}": ${overlap(words)} of the ${PHRASE.split(' ').length} words of "${PHRASE}"`);
});

test('dictating silence finds no text and leaves the composer as it was', async () => {
  await page.fill('[data-testid="composer-input"]', 'nota:');
  await clickCss('[data-testid="voice-dictate"]');
  await waitFor(() => pulse.capturing(), { what: 'the program recording from the server', timeout: 20000 });
  await sleep(2500);
  await clickCss('[data-testid="voice-dictate-insert"]');
  const { text, error } = await dictated('nota:');
  assert.equal(text, undefined);
  assert.equal(error, 'Nessun testo rilevato dalla dettatura.');
  assert.equal(await composerValue(), 'nota:');
});

test('dictate and send: the recognised words go straight to the other node', async (t) => {
  // What the composer holds is a draft of its own: the dictated send leaves it as it is.
  const draft = await composerValue();
  const before = (await b.readMessages(me.node_id)).length;
  await speakInto('voice-dictate', 'voice-dictate-send');
  const said = await waitFor(
    async () => {
      const texts = await b.readMessages(me.node_id);
      if (texts.length > before) return texts.at(-1);
      const error = await textOf('[data-testid="voice-error"]');
      return error ? `error: ${error}` : null;
    },
    { what: 'the dictated message at the other node', timeout: 60000 },
  );
  assert.match(said, dictatedWords);
  assert.ok(overlap(said) >= 1, `no word of "${PHRASE}" in "${said}"`);
  assert.equal(await composerValue(), draft);
  t.diagnostic(`sent "${said}": ${overlap(said)} of the ${PHRASE.split(' ').length} words of "${PHRASE}"`);
});
