// Dictation round trip at the stand-in core, run in Node: `npx tsx bench/dictation.bench.ts [runs]`.
// A phrase of about 5 s spoken by espeak-ng is brought to the recorder's format (12 kHz, 16-bit
// mono WAV) and sent as the page sends it (base64 in JSON); the time from upload to text is set
// against the recording's own duration (below 1 means faster than real time).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startCoreInProcess, TestUser } from '../core/testing';
import { readWav } from '../core/src/dictation';

const PHRASE = 'please send the quarterly report to the team before the meeting';
const runs = Math.max(1, Number(process.argv[2]) || 5);

const dir = mkdtempSync(join(tmpdir(), 'dictation-bench-'));
const spoken = join(dir, 'spoken.wav');
const recorded = join(dir, 'recorded.wav');
execFileSync('espeak-ng', ['-v', 'en-us+m3', '-s', '110', '-w', spoken, PHRASE]);
execFileSync('sox', ['-R', spoken, '-r', '12000', '-c', '1', '-b', '16', recorded]);
const wav = readFileSync(recorded);
rmSync(dir, { recursive: true, force: true });
const seconds = readWav(wav).seconds;
const audio = wav.toString('base64');

const core = await startCoreInProcess();
const user = await TestUser.register(core.url);
const times: number[] = [];
let text = '';
for (let i = 0; i < runs + 1; i++) {
  const t0 = performance.now();
  const r = await user.http.post('/api/mesh/dictate', { audio_base64: audio, language: 'it-IT' });
  const ms = performance.now() - t0;
  if (r.status !== 200) throw new Error(`dictation answered ${r.status}: ${JSON.stringify(r.body)}`);
  text = r.body.text;
  if (i > 0) times.push(ms); // the first run warms the disk cache of the model
}
await core.stop();

times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`recording: ${seconds.toFixed(2)} s, ${wav.length} bytes (${audio.length} base64)`);
console.log(`round trip (upload to text), median of ${runs}: ${median.toFixed(0)} ms (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`);
console.log(`ratio to the recording's duration: ${(median / 1000 / seconds).toFixed(3)}`);
console.log(`said: "${PHRASE}"\nheard: "${text}"`);
