// Dictation with the real recogniser: spoken English (made by espeak-ng) comes back as text; bad
// input, a missing or stuck recogniser get a clear refusal; the audio never outlives the request.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startCoreInProcess, TestUser } from '../testing';
import { EMPTY_AUDIO, NOT_A_WAV, RECOGNISER_MISSING, RECOGNISER_TIMEOUT, TOO_LONG, UNREADABLE_AUDIO } from '../src/dictation';
import type { DictationSettings } from '../src/dictation';

const PHRASE = 'hello world this is a test';

let work: string;
let privateTmp: string;
let toolEnv: NodeJS.ProcessEnv;
let savedTmp: string | undefined;
const logs: string[] = [];
let core: Awaited<ReturnType<typeof startCoreInProcess>>;
let user: TestUser;

/** A canonical 44-byte header followed by `data`. */
function wav(data: Buffer, { rate = 12_000, channels = 1, bits = 16, format = 1 } = {}): Buffer {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(format, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE((rate * channels * bits) / 8, 28);
  h.writeUInt16LE((channels * bits) / 8, 32);
  h.writeUInt16LE(bits, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

/** Another core of the same kind with its own recogniser settings. */
async function coreWith(dictation: Partial<DictationSettings>) {
  const other = await startCoreInProcess({ dictation });
  return { other, u: await TestUser.register(other.url) };
}

const dictate = (u: TestUser, audio: unknown, language: unknown = 'it-IT') =>
  u.http.post('/api/mesh/dictate', { audio_base64: audio, language });

/** The share of the phrase's words found in the text. */
function overlap(phrase: string, text: string): number {
  const said = new Set(text.toLowerCase().split(/\s+/));
  const words = phrase.split(' ');
  return words.filter((w) => said.has(w)).length / words.length;
}

/**
 * Runs one of the test's own tools (espeak-ng, sox). Their sound library keeps its runtime files
 * in XDG_RUNTIME_DIR, or in a `pulse-*` folder of TMPDIR when the caller has none: both are the
 * test's own here, apart from the core's temporary folder, so that folder holds the core's files
 * alone.
 */
const tool = (cmd: string, args: string[]) => execFileSync(cmd, args, { env: toolEnv });

/** A fake recogniser: a shell script written to the test's folder. */
function script(name: string, body: string): string {
  const path = join(work, name);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'dictation-test-'));
  privateTmp = join(work, 'tmp');
  mkdirSync(privateTmp);
  const runtime = join(work, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  toolEnv = { ...process.env, TMPDIR: work, XDG_RUNTIME_DIR: runtime };
  // The core's temporary files go to this folder, so the test can see that none is left behind.
  savedTmp = process.env.TMPDIR;
  process.env.TMPDIR = privateTmp;
  core = await startCoreInProcess({ log: (line) => logs.push(line) });
  user = await TestUser.register(core.url);
});

afterAll(async () => {
  await core.stop();
  if (savedTmp === undefined) delete process.env.TMPDIR;
  else process.env.TMPDIR = savedTmp;
  rmSync(work, { recursive: true, force: true });
});

describe('recognition', () => {
  it('turns a spoken English phrase into its words', async () => {
    const spoken = join(work, 'spoken.wav');
    tool('espeak-ng', ['-v', 'en-us+m3', '-s', '110', '-w', spoken, PHRASE]);
    const audio = readFileSync(spoken).toString('base64');

    const r = await dictate(user, audio);
    expect(r.status, JSON.stringify(r.body)).toBe(200);
    expect(r.body.text).toBe(r.body.text.trim());
    expect(overlap(PHRASE, r.body.text), r.body.text).toBeGreaterThanOrEqual(4 / 6);
    expect(readdirSync(privateTmp)).toEqual([]);
  }, 60_000);

  it("recognises a recording at the recorder's 12 kHz through the folded top band", async () => {
    // This voice's phrase at 12 kHz comes back as "the alt world you do not use it" (1 word of 6)
    // when merely resampled, and as "hello world is it to" (3) with the band folded upwards.
    const spoken = join(work, 'spoken-m1.wav');
    const recorded = join(work, 'recorded.wav');
    tool('espeak-ng', ['-v', 'en-us+m1', '-s', '140', '-w', spoken, PHRASE]);
    tool('sox', ['-R', spoken, '-r', '12000', '-c', '1', '-b', '16', recorded]);
    const r = await dictate(user, readFileSync(recorded).toString('base64'));
    expect(r.status).toBe(200);
    expect(overlap(PHRASE, r.body.text), r.body.text).toBeGreaterThanOrEqual(3 / 6);
  }, 60_000);

  it('silence gives the empty text', async () => {
    const r = await dictate(user, wav(Buffer.alloc(12_000 * 2)).toString('base64'));
    expect(r.status).toBe(200);
    expect(r.body.text).toBe('');
  }, 60_000);

  it('says once in its log that Italian is recognised with the English model', () => {
    expect(logs.filter((l) => /"it-IT".*modello inglese/.test(l))).toHaveLength(1);
  });
});

describe('refusals', () => {
  const sixtySixSeconds = wav(Buffer.alloc(8_000 * 66, 0x80), { rate: 8_000, bits: 8 });
  it.each([
    { name: 'no audio', audio: undefined, status: 400, detail: EMPTY_AUDIO },
    { name: 'empty audio', audio: '', status: 400, detail: EMPTY_AUDIO },
    { name: 'a number', audio: 42, status: 400, detail: /base64/ },
    { name: 'not base64', audio: 'UklGR%%%', status: 400, detail: /base64/ },
    { name: 'text, not a WAV', audio: Buffer.from('hello, not a recording').toString('base64'), status: 415, detail: NOT_A_WAV },
    { name: 'a bare RIFF mark', audio: 'UklGRg==', status: 415, detail: NOT_A_WAV },
    { name: 'a WAV without samples', audio: wav(Buffer.alloc(0)).toString('base64'), status: 422, detail: EMPTY_AUDIO },
    { name: 'a compressed WAV', audio: wav(Buffer.alloc(4000), { format: 0x55 }).toString('base64'), status: 415, detail: NOT_A_WAV },
    { name: 'float samples of 16 bits', audio: wav(Buffer.alloc(4000), { format: 3 }).toString('base64'), status: 422, detail: UNREADABLE_AUDIO },
    { name: 'longer than a recording', audio: sixtySixSeconds.toString('base64'), status: 413, detail: TOO_LONG },
  ])('$name: $status with a detail the page shows', async ({ audio, status, detail }) => {
    const r = await dictate(user, audio);
    expect(r.status).toBe(status);
    expect(r.body.detail).toMatch(detail);
    expect(r.body.error).toBe(r.body.detail);
    expect(readdirSync(privateTmp)).toEqual([]);
  });

  it('a missing recogniser: 503, and the core goes on answering', async () => {
    const { other, u } = await coreWith({ recogniser: join(work, 'no-such-recogniser') });
    try {
      const r = await dictate(u, wav(Buffer.alloc(24_000)).toString('base64'));
      expect(r.status).toBe(503);
      expect(r.body).toMatchObject({ detail: RECOGNISER_MISSING, error: RECOGNISER_MISSING });
      expect((await u.http.get('/api/auth/me')).status).toBe(200);
    } finally {
      await other.stop();
    }
  });

  it('a recogniser past the time limit is stopped: 503', async () => {
    const { other, u } = await coreWith({ recogniser: script('stuck.sh', 'exec sleep 30'), timeoutMs: 300 });
    try {
      const r = await dictate(u, wav(Buffer.alloc(24_000)).toString('base64'));
      expect(r.status).toBe(503);
      expect(r.body.detail).toBe(RECOGNISER_TIMEOUT);
    } finally {
      await other.stop();
    }
  });
});

describe('the recording on disk', () => {
  it('is readable by the core alone while the recogniser runs, and gone afterwards', async () => {
    // Reports the modes of its input file and of the folder holding it, as its "text".
    const spy = script('spy.sh', 'stat -c "%a" "$2" "$(dirname "$2")"; ls "$(dirname "$2")"');
    const { other, u } = await coreWith({ recogniser: spy });
    try {
      const r = await dictate(u, wav(Buffer.alloc(24_000)).toString('base64'));
      expect(r.status).toBe(200);
      expect(r.body.text).toBe('600 700 input.wav speech.wav');
      expect(readdirSync(privateTmp)).toEqual([]);
    } finally {
      await other.stop();
    }
  });
});
