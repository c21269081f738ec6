// Dictation at the stand-in core, run in Node: `npx tsx bench/dictation.bench.ts [runs] [--accuracy]`.
// A phrase of about 5 s spoken by espeak-ng is brought to the recorder's format (12 kHz, 16-bit
// mono WAV) and sent as the page sends it (base64 in JSON); the time from upload to text is set
// against the recording's own duration (below 1 means faster than real time).
// With --accuracy it also reports the share of a phrase's words that come back, over 16 phrases
// (8 texts, 2 speeds), as espeak-ng's own 22,050 Hz WAV and at the recorder's 12 kHz.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startCoreInProcess, TestUser } from '../core/testing';
import { readWav } from '../core/src/dictation';

const PHRASE = 'please send the quarterly report to the team before the meeting';
const PHRASES = [
  'hello world this is a test',
  'please call me back tomorrow morning',
  'open the door and turn on the light',
  "the meeting starts at nine o'clock",
  'send the report to the team today',
  'i will be home late tonight',
  'we need more time for this project',
  'thank you very much for your help',
];
const runs = Math.max(1, Number(process.argv.find((a) => /^\d+$/.test(a))) || 5);

const dir = mkdtempSync(join(tmpdir(), 'dictation-bench-'));
/** espeak-ng's WAV of a phrase, at its own rate or resampled as the recorder records. */
function speak(text: string, wpm: number, rate?: number): Buffer {
  const spoken = join(dir, 'spoken.wav');
  execFileSync('espeak-ng', ['-v', 'en-us+m3', '-s', String(wpm), '-w', spoken, text]);
  if (!rate) return readFileSync(spoken);
  const recorded = join(dir, 'recorded.wav');
  execFileSync('sox', ['-R', spoken, '-r', String(rate), '-c', '1', '-b', '16', recorded]);
  return readFileSync(recorded);
}

const core = await startCoreInProcess();
const user = await TestUser.register(core.url);
async function dictate(wav: Buffer): Promise<string> {
  const r = await user.http.post('/api/mesh/dictate', { audio_base64: wav.toString('base64'), language: 'it-IT' });
  if (r.status !== 200) throw new Error(`dictation answered ${r.status}: ${JSON.stringify(r.body)}`);
  return r.body.text;
}

const wav = speak(PHRASE, 110, 12_000);
const seconds = readWav(wav).seconds;
const times: number[] = [];
let heard = '';
for (let i = 0; i < runs + 1; i++) {
  const t0 = performance.now();
  heard = await dictate(wav);
  if (i > 0) times.push(performance.now() - t0); // the first run warms the disk cache of the model
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`recording: ${seconds.toFixed(2)} s, ${wav.length} bytes (${Math.ceil(wav.length / 3) * 4} base64)`);
console.log(`round trip (upload to text), median of ${runs}: ${median.toFixed(0)} ms (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`);
console.log(`ratio to the recording's duration: ${(median / 1000 / seconds).toFixed(3)}`);
console.log(`said: "${PHRASE}"\nheard: "${heard}"`);

if (process.argv.includes('--accuracy')) {
  const share = (said: string, text: string) => {
    const got = new Set(text.toLowerCase().split(/\s+/));
    const words = said.split(' ');
    return words.filter((w) => got.has(w)).length / words.length;
  };
  for (const [label, rate] of [['espeak-ng 22,050 Hz', undefined], ['recorder 12 kHz', 12_000]] as const) {
    let sum = 0;
    let n = 0;
    for (const wpm of [110, 140]) {
      for (const phrase of PHRASES) {
        sum += share(phrase, await dictate(speak(phrase, wpm, rate)));
        n++;
      }
    }
    console.log(`words recognised, ${label}: ${(sum / n).toFixed(3)} over ${n} phrases`);
  }
}

await core.stop();
rmSync(dir, { recursive: true, force: true });
