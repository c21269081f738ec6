// A private PulseAudio server for tests: its own socket, no system daemon, no sound card.
// Its default source, `mic` (32-bit float, mono, 48 kHz), is a pipe that `feedTone` fills
// with a tone at the pace of a real microphone, that `feed` fills with any signal, or that
// `feedQueue` keeps silent until `play` speaks into it. With `{ speaker: true }` a null sink,
// `speaker`, is the default output, so that programs can play sound too; `listen` records its
// monitor, so what a program plays can be checked.
//
//   const pulse = await PulseServer.start({ speaker: true });
//   pulse.feedTone();
//   const ear = await pulse.listen();  ... ear.last(500), ear.samples(from), ear.stop()
//   ... program env: pulse.env
//   await pulse.stop();

import { execFile, spawn } from 'node:child_process';
import { closeSync, constants, openSync, writeSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Rates of the microphone (the pipe source) and of the speaker (a mono null sink). */
const MIC_RATE = 48000;
const SPEAKER_RATE = 48000;

function socketAnswers(file) {
  return new Promise((resolve) => {
    const s = connect(file);
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

/** A sine of amplitude 0.5 as a signal of sample index at `rate`. */
const sine = (freq, rate) => (i) => 0.5 * Math.sin((2 * Math.PI * freq * i) / rate);

// What a speaker played, as its monitor records it. Sample i was played at timeOf(i): the monitor
// hands samples over in blocks, so the time comes from the block that reached us soonest after it
// was played (its arrival minus the duration of what it holds), which bounds the delay of the
// recording itself by one block.
class Ear {
  constructor(rate, child) {
    this.rate = rate;
    this.child = child;
    this.chunks = [];
    this.count = 0;
    this.start = Infinity;
    this.rest = Buffer.alloc(0);
    this.err = '';
    child.stderr.on('data', (b) => (this.err = (this.err + b).slice(-4000)));
    child.stdout.on('data', (b) => {
      const now = performance.now();
      const bytes = this.rest.length ? Buffer.concat([this.rest, b]) : b;
      const whole = bytes.length - (bytes.length % 4);
      this.rest = Buffer.from(bytes.subarray(whole));
      const block = new Float32Array(whole / 4);
      for (let i = 0; i < block.length; i++) block[i] = bytes.readFloatLE(4 * i);
      this.chunks.push(block);
      this.count += block.length;
      this.start = Math.min(this.start, now - (this.count / this.rate) * 1000);
    });
  }

  timeOf(i) {
    return this.start + (i / this.rate) * 1000;
  }

  indexAt(time) {
    return Math.max(0, Math.round(((time - this.start) / 1000) * this.rate));
  }

  /** The samples recorded so far from index `from` (to `to`, when given). */
  samples(from = 0, to = this.count) {
    const start = Math.max(0, Math.min(from, this.count));
    const end = Math.max(start, Math.min(to, this.count));
    const out = new Float32Array(end - start);
    // Walks back from the newest block: tests mostly look at what was played last.
    let blockEnd = this.count;
    for (let k = this.chunks.length - 1; k >= 0 && blockEnd > start; k--) {
      const c = this.chunks[k];
      const blockStart = blockEnd - c.length;
      const a = Math.max(start, blockStart);
      const b = Math.min(end, blockEnd);
      if (b > a) out.set(c.subarray(a - blockStart, b - blockStart), a - start);
      blockEnd = blockStart;
    }
    return out;
  }

  /** Resolves once the first samples have come. */
  ready() {
    return new Promise((resolve, reject) => {
      if (this.count > 0) return resolve(this);
      this.child.stdout.once('data', () => resolve(this));
      this.child.once('exit', (code) => reject(new Error(`parec ended (${code}): ${this.err}`)));
    });
  }

  /** What was played in the last `ms` milliseconds. */
  last(ms) {
    return this.samples(this.count - Math.round((ms / 1000) * this.rate));
  }

  async stop() {
    const p = this.child;
    if (p.exitCode === null && p.signalCode === null) {
      p.kill('SIGTERM');
      await Promise.race([new Promise((r) => p.once('exit', r)), sleep(3000)]);
    }
  }
}

export class PulseServer {
  static async start({ speaker = false } = {}) {
    const p = new PulseServer();
    p.ears = [];
    p.dir = await mkdtemp(path.join(tmpdir(), 'velmora-pulse-'));
    p.socket = path.join(p.dir, 'native');
    p.env = { PULSE_SERVER: `unix:${p.socket}` };
    p.fifo = path.join(p.dir, 'mic.fifo');
    await writeFile(
      path.join(p.dir, 'server.pa'),
      [
        `load-module module-native-protocol-unix socket=${p.socket} auth-anonymous=1`,
        `load-module module-pipe-source source_name=mic file=${p.fifo} format=float32le channels=1 rate=${MIC_RATE}`,
        'set-default-source mic',
        ...(speaker ? [`load-module module-null-sink sink_name=speaker rate=${SPEAKER_RATE} channels=1`, 'set-default-sink speaker'] : []),
        '',
      ].join('\n'),
    );
    const env = { ...process.env, HOME: p.dir, XDG_RUNTIME_DIR: p.dir, PULSE_RUNTIME_PATH: path.join(p.dir, 'runtime') };
    p.log = '';
    p.server = spawn(
      'pulseaudio',
      ['--daemonize=no', '--system=false', '-n', '-F', path.join(p.dir, 'server.pa'), '--exit-idle-time=-1',
        '--disallow-exit', '--use-pid-file=no', '--log-target=stderr'],
      { env, stdio: ['ignore', 'ignore', 'pipe'] },
    );
    p.server.stderr.on('data', (b) => (p.log = (p.log + b.toString()).slice(-20000)));
    for (let i = 0; i < 200 && !(await socketAnswers(p.socket)); i++) await sleep(50);
    if (!(await socketAnswers(p.socket))) {
      await p.stop();
      throw new Error(`pulseaudio did not come up:\n${p.log}`);
    }
    return p;
  }

  // The most sound that can wait in the microphone's pipe (Linux's 64 KiB pipe of 4-byte
  // samples at 48 kHz), in seconds: a recording may begin with this much written before it.
  get pipeSeconds() {
    return 65536 / 4 / MIC_RATE;
  }

  // Plays `signal` into the microphone: signal(i) is sample i (counted at 48 kHz from the first
  // feed) as a float. The pipe is written in step with real time, catching up every few
  // milliseconds; while nobody records, the server leaves the pipe full and the sound is dropped,
  // as a microphone's sound is. A later feed changes the sound from the next sample written.
  feed(signal) {
    this.signal = signal;
    if (this.feeder) return;
    this.fd = openSync(this.fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    this.micBegin = performance.now();
    let written = 0;
    this.feeder = setInterval(() => {
      const due = this.micSampleAt(performance.now());
      if (due <= written) return;
      const block = Buffer.alloc((due - written) * 4);
      for (let i = 0; written < due; i++, written++) block.writeFloatLE(this.signal(written), i * 4);
      // Pieces of at most PIPE_BUF bytes go in whole or not at all, so samples stay aligned.
      for (let off = 0; off < block.length; off += 4096) {
        try {
          writeSync(this.fd, block, off, Math.min(4096, block.length - off));
        } catch (e) {
          if (e.code !== 'EAGAIN') throw e;
          break;
        }
      }
    }, 5);
  }

  // A steady tone of amplitude 0.5 into the microphone.
  feedTone(freq = 440) {
    this.feed(sine(freq, MIC_RATE));
  }

  // Silence into the microphone, and whatever `play` is given in its turn.
  feedQueue() {
    this.feed((n) => {
      const now = this.playing;
      if (!now) return 0;
      now.from ??= n;
      const at = n - now.from;
      if (at < now.samples.length) return now.samples[at];
      this.playing = null;
      now.done();
      return 0;
    });
  }

  // Speaks float samples (at 48 kHz) into the microphone; resolves once all are written, that is
  // after their own duration.
  play(samples) {
    return new Promise((done) => {
      this.playing = { samples, from: null, done };
    });
  }

  // Whether some program has a recording stream open on the server.
  capturing() {
    return new Promise((resolve) => {
      execFile('pactl', ['list', 'short', 'source-outputs'], { env: { ...process.env, ...this.env } }, (err, out) =>
        resolve(!err && out.trim() !== ''),
      );
    });
  }

  // The microphone's sample that is due at `time` (performance.now()), and the time sample i is due.
  micSampleAt(time) {
    return Math.floor(((time - this.micBegin) / 1000) * MIC_RATE);
  }

  micTimeOf(i) {
    return this.micBegin + (i / MIC_RATE) * 1000;
  }

  // Records the speaker's monitor from now on: mono float samples at `rate`, each with the time
  // (performance.now()) at which it was played. Resolves once the recording runs.
  async listen(rate = 16000) {
    const ear = new Ear(rate, spawn(
      'parec',
      ['--device=speaker.monitor', '--format=float32le', '--channels=1', `--rate=${rate}`, '--latency-msec=10', '--raw'],
      { env: { ...process.env, ...this.env }, stdio: ['ignore', 'pipe', 'pipe'] },
    ));
    this.ears.push(ear);
    return ear.ready();
  }

  async stop() {
    for (const ear of this.ears) await ear.stop();
    clearInterval(this.feeder);
    if (this.fd !== undefined) closeSync(this.fd);
    const p = this.server;
    if (p && p.exitCode === null && p.signalCode === null) {
      p.kill('SIGTERM');
      await Promise.race([new Promise((r) => p.once('exit', r)), sleep(3000)]);
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}
