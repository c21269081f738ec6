// The five voice commands through the real program, its page bridge and a real PulseAudio
// server (started here on a private socket, with a pipe source fed a 440 Hz tone as the
// microphone): a voice message, call chunks, and the focus-loss wipe.
//   node --test tests/desktop/voice.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';
import { PulseServer } from './pulse-server.mjs';
import { dominantFrequency } from './tone.mjs';

const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const NO_SAMPLES = 'Nessun campione audio registrato dal microfono.';

let pulse;
let desk;
let app;

before(async () => {
  pulse = await PulseServer.start();
  pulse.feedTone();
  desk = await Desktop.start({ binary, env: pulse.env });
  app = await desk.launch();
});

after(async () => {
  try {
    await desk?.stop();
  } finally {
    await pulse?.stop();
  }
});

const int16s = (bytes) => {
  const out = new Int16Array(Math.floor(bytes.length / 2));
  for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(2 * i);
  return out;
};

async function ok(cmd) {
  const answer = await app.invoke(cmd);
  assert.ok('ok' in answer, `${cmd} failed: ${answer.err}`);
  return answer.ok;
}

// Starts capture and waits until the tone moves the meter.
async function startAndHearTone() {
  assert.equal(await ok('voice_record_start'), null);
  await waitFor(async () => (await ok('voice_record_level')) > 0.15, { timeout: 20000, what: 'the tone on the meter' });
}

// What arrives over a measured stretch of time, at a rate: at most the rate times that time,
// plus what waited in the microphone's pipe and one block. The machine may be busy, so bounds
// come from the time measured here, never from a fixed window; a wrong rate shows in the pitch.
const mostSamples = (rate, ms) => rate * (ms / 1000 + pulse.pipeSeconds + 0.05);

test('a voice message: 12 kHz WAV of the tone with its duration and waveform', async () => {
  await startAndHearTone();
  // A start while the stream lives begins a fresh recording on it.
  const beforeStart = Date.now();
  assert.equal(await ok('voice_record_start'), null);
  const afterStart = Date.now();
  await sleep(2050);
  const beforeStop = Date.now();
  const rec = await ok('voice_record_stop');
  const afterStop = Date.now();
  assert.deepEqual(Object.keys(rec).sort(), ['duration_sec', 'wav_base64', 'waveform']);
  // Whole seconds between the start and the stop, as this test saw them.
  const shortest = Math.max(1, Math.floor((beforeStop - afterStart) / 1000));
  const longest = Math.max(1, Math.floor((afterStop - beforeStart) / 1000));
  assert.ok(rec.duration_sec >= shortest && rec.duration_sec <= longest, `${rec.duration_sec} s`);
  assert.equal(rec.waveform.length, 36);
  for (const bar of rec.waveform) assert.ok(bar >= 0.12 && bar <= 1, `bar ${bar}`);

  const wav = Buffer.from(rec.wav_base64, 'base64');
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.readUInt32LE(4), wav.length - 8);
  assert.equal(wav.toString('latin1', 8, 16), 'WAVEfmt ');
  assert.equal(wav.readUInt16LE(22), 1);
  assert.equal(wav.readUInt32LE(24), 12000);
  assert.equal(wav.readUInt16LE(34), 16);
  assert.equal(wav.readUInt32LE(40), wav.length - 44);
  const samples = int16s(wav.subarray(44));
  const most = mostSamples(12000, afterStop - beforeStart);
  assert.ok(samples.length >= 3000 && samples.length <= most, `${samples.length} samples, at most ${most}`);
  assert.ok(Math.abs(dominantFrequency(samples, 12000) - 440) <= 2);

  assert.deepEqual(await app.invoke('voice_record_stop'), { err: NO_SAMPLES });
});

test('call chunks: 8 kHz PCM of what arrived since the previous pull', async () => {
  await startAndHearTone();
  assert.equal(await ok('voice_record_start'), null);
  let previous = Date.now();
  assert.deepEqual(Object.keys(await ok('voice_call_pull_chunk')).sort(), ['pcm_base64', 'rms_level']);
  const first = previous;
  const call = [];
  for (let i = 0; i < 5; i++) {
    await sleep(240);
    const chunk = await ok('voice_call_pull_chunk');
    const now = Date.now();
    const pcm = Buffer.from(chunk.pcm_base64, 'base64');
    assert.equal(pcm.length % 2, 0);
    const most = mostSamples(8000, now - previous);
    assert.ok(pcm.length / 2 <= most, `pull ${i}: ${pcm.length / 2} samples, at most ${most}`);
    assert.ok(chunk.rms_level >= 0.12 && chunk.rms_level <= 1);
    call.push(...int16s(pcm));
    previous = now;
  }
  const most = mostSamples(8000, previous - first);
  assert.ok(call.length >= 2000 && call.length <= most, `${call.length} samples, at most ${most}`);
  assert.ok(Math.abs(dominantFrequency(call, 8000) - 440) <= 2);
  assert.equal(await ok('voice_record_cancel'), null);
  assert.deepEqual(await ok('voice_call_pull_chunk'), { pcm_base64: '', rms_level: (await ok('voice_record_level')) });
});

test('minimised and focus lost: the recording is stopped and wiped', async () => {
  const locks = await app.listen('vl://lock-vault');
  // The tone on the meter: the recording holds samples for the wipe to take.
  await startAndHearTone();
  await app.activate();
  await app.minimize();
  await desk.focusAway();
  // The lock event leaves the shell after the recording has been stopped and wiped.
  await waitFor(async () => (await locks()).length > 0, { what: 'the lock event after the focus loss' });
  assert.deepEqual(await app.invoke('voice_record_stop'), { err: NO_SAMPLES });
  assert.deepEqual((await ok('voice_call_pull_chunk')).pcm_base64, '');
});
