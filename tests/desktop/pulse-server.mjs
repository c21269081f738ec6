// A private PulseAudio server for tests: its own socket, no system daemon, no sound card.
// Null sinks stand in for microphones through their monitors; `playTone` feeds one with a
// 440 Hz tone in small blocks, so the monitor delivers in real time.
//
//   const pulse = await PulseServer.start();
//   await pulse.useSource('mono.monitor');
//   const player = await pulse.playTone('mono', 48000);
//   ... program env: pulse.env
//   await pulse.stop();

import { spawn, execFile } from 'node:child_process';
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

// A 16-bit stereo WAV file holding `seconds` of a `freq` Hz tone at half scale.
export function toneWav(rate, seconds, freq = 440) {
  const frames = Math.round(rate * seconds);
  const b = Buffer.alloc(44 + frames * 4);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + frames * 4, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(2, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 4, 28);
  b.writeUInt16LE(4, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i++) {
    const s = Math.trunc(16384 * Math.sin((2 * Math.PI * freq * i) / rate));
    b.writeInt16LE(s, 44 + i * 4);
    b.writeInt16LE(s, 46 + i * 4);
  }
  return b;
}

export class PulseServer {
  static async start() {
    const p = new PulseServer();
    p.dir = await mkdtemp(path.join(tmpdir(), 'velmora-pulse-'));
    p.socket = path.join(p.dir, 'native');
    p.env = { PULSE_SERVER: `unix:${p.socket}` };
    p.players = [];
    await writeFile(
      path.join(p.dir, 'server.pa'),
      [
        `load-module module-native-protocol-unix socket=${p.socket} auth-anonymous=1`,
        'load-module module-null-sink sink_name=mono rate=48000 channels=1 format=float32le',
        'load-module module-null-sink sink_name=stereo rate=44100 channels=2 format=s16le',
        'set-default-source mono.monitor',
        '',
      ].join('\n'),
    );
    const env = { ...process.env, HOME: p.dir, XDG_RUNTIME_DIR: p.dir, PULSE_RUNTIME_PATH: path.join(p.dir, 'runtime') };
    p.toolEnv = { ...env, ...p.env };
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

  useSource(name) {
    return new Promise((resolve, reject) =>
      execFile('pactl', ['set-default-source', name], { env: this.toolEnv }, (err, _out, stderr) =>
        err ? reject(new Error(`pactl: ${stderr || err.message}`)) : resolve(),
      ),
    );
  }

  async playTone(sink, rate, seconds = 30) {
    const file = path.join(this.dir, `tone-${sink}.wav`);
    await writeFile(file, toneWav(rate, seconds));
    const player = spawn('paplay', [`--device=${sink}`, '--latency-msec=30', file], { env: this.toolEnv, stdio: 'ignore' });
    this.players.push(player);
    await sleep(300);
    return player;
  }

  async stop() {
    for (const p of [...this.players, this.server]) {
      if (p && p.exitCode === null && p.signalCode === null) {
        p.kill('SIGTERM');
        await Promise.race([new Promise((r) => p.once('exit', r)), sleep(3000)]);
      }
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true });
  }
}
