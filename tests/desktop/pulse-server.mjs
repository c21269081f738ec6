// A private PulseAudio server for tests: its own socket, no system daemon, no sound card.
// Its default source, `mic` (32-bit float, mono, 48 kHz), is a pipe that `feedTone` fills
// with a 440 Hz tone at the pace of a real microphone, or that `feedQueue` keeps silent until
// `play` speaks into it. With `{ speaker: true }` a null sink, `speaker`, is the default output,
// so that programs can play sound too.
//
//   const pulse = await PulseServer.start();
//   pulse.feedTone();
//   ... program env: pulse.env
//   await pulse.stop();

import { execFile, spawn } from 'node:child_process';
import { closeSync, constants, openSync, writeSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

export class PulseServer {
  static async start({ speaker = false } = {}) {
    const p = new PulseServer();
    p.dir = await mkdtemp(path.join(tmpdir(), 'velmora-pulse-'));
    p.socket = path.join(p.dir, 'native');
    p.env = { PULSE_SERVER: `unix:${p.socket}` };
    p.fifo = path.join(p.dir, 'mic.fifo');
    await writeFile(
      path.join(p.dir, 'server.pa'),
      [
        `load-module module-native-protocol-unix socket=${p.socket} auth-anonymous=1`,
        `load-module module-pipe-source source_name=mic file=${p.fifo} format=float32le channels=1 rate=48000`,
        'set-default-source mic',
        ...(speaker ? ['load-module module-null-sink sink_name=speaker', 'set-default-sink speaker'] : []),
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
    return 65536 / 4 / 48000;
  }

  // Writes the tone into the microphone's pipe, catching up every few milliseconds with what
  // real time asks for. While nobody records, the server leaves the pipe full and the tone is
  // dropped, as a microphone's sound is.
  feedTone(freq = 440, rate = 48000) {
    this.feed((n) => 0.5 * Math.sin((2 * Math.PI * freq * n) / rate), rate);
  }

  // Silence into the microphone, and whatever `play` is given in its turn.
  feedQueue(rate = 48000) {
    this.feed((n) => {
      const now = this.playing;
      if (!now) return 0;
      now.from ??= n;
      const at = n - now.from;
      if (at < now.samples.length) return now.samples[at];
      this.playing = null;
      now.done();
      return 0;
    }, rate);
  }

  // Speaks float samples (at the fed rate) into the microphone; resolves once all are written,
  // that is after their own duration.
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

  // Feeds the pipe sample by sample from `sampleAt(n)`, in real time.
  feed(sampleAt, rate = 48000) {
    this.fd = openSync(this.fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    const begin = performance.now();
    let written = 0;
    this.feeder = setInterval(() => {
      const due = Math.floor(((performance.now() - begin) / 1000) * rate);
      if (due <= written) return;
      const block = Buffer.alloc((due - written) * 4);
      for (let i = 0; written < due; i++, written++) block.writeFloatLE(sampleAt(written), i * 4);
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

  async stop() {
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
