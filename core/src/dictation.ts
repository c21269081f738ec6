// Dictation: a recording (a WAV file) turned into text by PocketSphinx with its US English model.
// The audio is a user's voice: it lives only in a private temporary folder (owner-only) for the
// time of the request and is overwritten with zeros before it is removed.

import { spawn } from 'node:child_process';
import { mkdtemp, open, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HttpError } from './context';

export interface DictationSettings {
  /** The recogniser program, found on PATH unless a path is given. */
  recogniser: string;
  /** The converter to the recogniser's input format (16 kHz, mono, 16-bit). */
  converter: string;
  /** Longest time each child process may run before it is killed. */
  timeoutMs: number;
}

export const DEFAULT_DICTATION: DictationSettings = {
  recogniser: 'pocketsphinx_continuous',
  converter: 'sox',
  timeoutMs: 60_000,
};

/** A recording stops after 60 s, a little later at most; longer audio is refused. */
export const MAX_DICTATION_SECONDS = 65;

/** The only model installed here. */
export const RECOGNISER_LANGUAGE = 'en-US';

const refuse = (status: number, detail: string) => new HttpError(status, detail, { error: detail });

export const NOT_A_WAV = 'Audio non valido: serve un file WAV (RIFF/WAVE) con campioni PCM.';
export const EMPTY_AUDIO = 'Audio mancante o vuoto: nessun campione da trascrivere.';
export const TOO_LONG = `Registrazione troppo lunga: la dettatura accetta al massimo ${MAX_DICTATION_SECONDS} secondi.`;
export const UNREADABLE_AUDIO = 'Audio WAV non leggibile.';
export const RECOGNISER_MISSING = 'Riconoscimento vocale non disponibile su questo core: programma non installato.';
export const RECOGNISER_FAILED = 'Riconoscimento vocale non riuscito su questo core.';
export const RECOGNISER_TIMEOUT = 'Riconoscimento vocale interrotto: tempo massimo superato.';

export interface WavInfo {
  channels: number;
  sampleRate: number;
  bitsPerSample: number;
  /** Bytes of samples actually present (a header may announce more than the file holds). */
  dataBytes: number;
  seconds: number;
}

const PCM = 1;
const IEEE_FLOAT = 3;
const EXTENSIBLE = 0xfffe;

/** Reads a WAV header: the format chunk and the size of the samples. Throws a 4xx for anything else. */
export function readWav(bytes: Buffer): WavInfo {
  if (bytes.length < 12 || bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') {
    throw refuse(415, NOT_A_WAV);
  }
  let fmt: Omit<WavInfo, 'dataBytes' | 'seconds'> | undefined;
  let dataBytes: number | undefined;
  for (let at = 12; at + 8 <= bytes.length && dataBytes === undefined; ) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= bytes.length) {
      const format = bytes.readUInt16LE(body);
      fmt = { channels: bytes.readUInt16LE(body + 2), sampleRate: bytes.readUInt32LE(body + 4), bitsPerSample: bytes.readUInt16LE(body + 14) };
      const known = format === PCM || format === IEEE_FLOAT || format === EXTENSIBLE;
      if (!known || fmt.channels < 1 || fmt.channels > 8 || fmt.sampleRate < 4000 || fmt.sampleRate > 192_000 || ![8, 16, 24, 32].includes(fmt.bitsPerSample)) {
        throw refuse(415, NOT_A_WAV);
      }
    } else if (id === 'data') {
      dataBytes = Math.min(size, bytes.length - body);
    }
    at = body + size + (size % 2);
  }
  if (!fmt || dataBytes === undefined) throw refuse(415, NOT_A_WAV);
  const frameBytes = fmt.channels * (fmt.bitsPerSample / 8);
  const frames = Math.floor(dataBytes / frameBytes);
  if (frames === 0) throw refuse(422, EMPTY_AUDIO);
  const seconds = frames / fmt.sampleRate;
  if (seconds > MAX_DICTATION_SECONDS) throw refuse(413, TOO_LONG);
  return { ...fmt, dataBytes, seconds };
}

/** Strict standard base64 (whitespace allowed between groups); anything else is refused. */
export function decodeAudio(value: unknown): Buffer {
  if (value === undefined || value === null || value === '') throw refuse(400, EMPTY_AUDIO);
  if (typeof value !== 'string') throw refuse(400, 'Campo audio_base64 non valido: deve essere un testo base64.');
  const compact = value.replace(/\s+/g, '');
  if (compact.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(compact)) {
    throw refuse(400, 'Campo audio_base64 non valido: deve essere un testo base64.');
  }
  const bytes = Buffer.from(compact, 'base64');
  if (bytes.length === 0) throw refuse(400, EMPTY_AUDIO);
  return bytes;
}

interface ChildResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

class ChildMissing extends Error {}
class ChildTimedOut extends Error {}

const STDOUT_LIMIT = 256 * 1024;
const STDERR_TAIL = 2048;

/** Runs a program with an argument list (no shell), within a time limit, stopping it when `signal` aborts. */
function run(program: string, args: string[], timeoutMs: number, signal: AbortSignal): Promise<ChildResult> {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], signal, killSignal: 'SIGKILL' });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.stdout.on('data', (d: Buffer) => {
      if (stdout.length < STDOUT_LIMIT) stdout += d.toString('utf8');
    });
    child.stderr.on('data', (d: Buffer) => {
      stderr = (stderr + d.toString('utf8')).slice(-STDERR_TAIL);
    });
    child.on('error', (e: NodeJS.ErrnoException) => {
      clearTimeout(timer);
      reject(e.code === 'ENOENT' || e.code === 'EACCES' ? new ChildMissing(program) : e);
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      if (timedOut) reject(new ChildTimedOut(program));
      else resolve({ code, stdout, stderr });
    });
  });
}

/** Overwrites a file with zeros, then removes it; a file that is not there is fine. */
async function wipe(path: string): Promise<void> {
  let handle;
  try {
    handle = await open(path, 'r+');
    const { size } = await handle.stat();
    const zeros = Buffer.alloc(Math.min(size, 1 << 20));
    for (let at = 0; at < size; at += zeros.length) await handle.write(zeros, 0, Math.min(zeros.length, size - at), at);
    await handle.sync();
  } catch {
    // missing or unreadable: removed below all the same
  } finally {
    await handle?.close().catch(() => {});
  }
  await rm(path, { force: true });
}

/**
 * The converter's effects that bring a recording to the model's 16 kHz. The conversion's dither
 * is repeatable (-R, given with them): the recogniser reacts to the faintest change of its input,
 * and the same recording must give the same text every time.
 *
 * The model expects sound up to 6.8 kHz; a recording below 16 kHz (the recorder's 12 kHz stops at
 * 6 kHz) has none up there, which the recogniser takes for a different sound altogether. Doubling
 * the rate by inserting zeros folds the top of the band (4-6 kHz at 12 kHz) above it before the
 * resampling cuts at 8 kHz: English phrases of espeak-ng recorded at 12 kHz then come back with as
 * many right words as at 22 kHz (about 0.25 of the words against 0.1 without).
 */
function toModelRate(sampleRate: number): string[] {
  return sampleRate < 16_000 ? ['upsample', '2', 'rate', '-v', '16000'] : ['rate', '-v', '16000'];
}

export interface Transcriber {
  /** The recording's words, trimmed, with single blanks between them. */
  transcribe(wav: Buffer, language: string, signal: AbortSignal): Promise<string>;
}

export function createTranscriber(settings: DictationSettings, log: (line: string) => void): Transcriber {
  let languageNoted = false;
  const noteLanguage = (language: string) => {
    if (languageNoted || language.toLowerCase().startsWith('en')) return;
    languageNoted = true;
    log(
      `Dettatura: nessun modello per "${language}" su questo core; il riconoscimento usa il modello inglese (${RECOGNISER_LANGUAGE}) per ogni lingua.`,
    );
  };

  /** A child's failure as the reply the page shows; the cause goes to the core's log. */
  const failure = (step: string, e: unknown) => {
    if (e instanceof ChildMissing) {
      log(`Dettatura: programma ${e.message} non trovato (${step}).`);
      return refuse(503, RECOGNISER_MISSING);
    }
    if ((e as Error)?.name === 'AbortError') return refuse(400, 'Richiesta di dettatura annullata.');
    if (e instanceof ChildTimedOut) {
      log(`Dettatura: ${e.message} fermato dopo ${settings.timeoutMs} ms (${step}).`);
      return refuse(503, RECOGNISER_TIMEOUT);
    }
    return e;
  };

  return {
    async transcribe(wav, language, signal) {
      const info = readWav(wav);
      noteLanguage(language);
      const dir = await mkdtemp(join(tmpdir(), 'velmora-dictation-'));
      const input = join(dir, 'input.wav');
      const speech = join(dir, 'speech.wav');
      try {
        await writeFile(input, wav, { mode: 0o600, flag: 'wx' });
        // Made owner-only first: the converter then writes into it without changing its mode.
        await writeFile(speech, '', { mode: 0o600, flag: 'wx' });
        const converted = await run(
          settings.converter,
          ['-R', '-q', '-t', 'wav', input, '-t', 'wav', '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', speech, ...toModelRate(info.sampleRate)],
          settings.timeoutMs,
          signal,
        ).catch((e) => {
          throw failure('conversione', e);
        });
        if (converted.code !== 0) throw refuse(422, UNREADABLE_AUDIO);
        const recognised = await run(settings.recogniser, ['-infile', speech, '-logfn', '/dev/null'], settings.timeoutMs, signal).catch((e) => {
          throw failure('riconoscimento', e);
        });
        if (recognised.code !== 0) {
          log(`Dettatura: ${settings.recogniser} terminato con ${recognised.code}: ${recognised.stderr.trim().split('\n').pop() ?? ''}`);
          throw refuse(503, RECOGNISER_FAILED);
        }
        return recognised.stdout.split(/\s+/).filter(Boolean).join(' ');
      } finally {
        await Promise.all([wipe(input), wipe(speech)]).catch(() => {});
        await rm(dir, { recursive: true, force: true }).catch(() => {});
      }
    },
  };
}
