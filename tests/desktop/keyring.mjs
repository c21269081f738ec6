// A private Secret Service for tests: a session bus of its own (dbus-daemon) with gnome-keyring
// on it, its keyrings in a private folder. The login keyring can be locked (the Secret Service's
// Lock method) and unlocked again (the daemon replaced with the password on its standard input).
//
//   const keyring = await Keyring.start();   // unlocked
//   await keyring.lock(); await keyring.unlock();
//   keyring.env                              // { DBUS_SESSION_BUS_ADDRESS } for the program
//   await keyring.stop();

import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { waitFor } from './driver.mjs';

const PASSWORD = 'keyring-test-password';

function run(cmd, args, env, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(cmd, args, { env }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout.trim());
    });
    child.stdin.end(input ?? '');
  });
}

export class Keyring {
  static async start() {
    const k = new Keyring();
    k.dir = await mkdtemp(path.join(tmpdir(), 'velmora-keyring-'));
    await mkdir(path.join(k.dir, 'run'), { mode: 0o700 });
    k.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await new Promise((resolve, reject) => {
      let out = '';
      k.bus.stdout.on('data', (b) => {
        out += b.toString();
        if (out.includes('\n')) resolve(out.trim());
      });
      k.bus.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
    });
    k.env = { DBUS_SESSION_BUS_ADDRESS: address };
    k.daemonEnv = {
      ...process.env,
      ...k.env,
      HOME: k.dir,
      XDG_DATA_HOME: path.join(k.dir, 'data'),
      XDG_RUNTIME_DIR: path.join(k.dir, 'run'),
    };
    await k.unlock();
    return k;
  }

  gdbus(object, method, ...args) {
    return run('gdbus', ['call', '--session', '-d', 'org.freedesktop.secrets', '-o', object, '-m', method, ...args], this.daemonEnv);
  }

  async defaultCollection() {
    const out = await this.gdbus('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.ReadAlias', 'default');
    return out.match(/'([^']+)'/)[1];
  }

  async locked() {
    const collection = await this.defaultCollection();
    const out = await this.gdbus(collection, 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked');
    return out.includes('true');
  }

  async lock() {
    const collection = await this.defaultCollection();
    await this.gdbus('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock', `['${collection}']`);
    await waitFor(() => this.locked(), { what: 'the keyring to lock' });
  }

  async unlock() {
    await run('gnome-keyring-daemon', ['--replace', '--components=secrets', '--daemonize', '--unlock'], this.daemonEnv, PASSWORD);
    await waitFor(async () => !(await this.locked()), { what: 'the keyring to unlock' });
  }

  async stop() {
    // gnome-keyring ends with its bus.
    if (this.bus && this.bus.exitCode === null) {
      this.bus.kill('SIGTERM');
      await new Promise((r) => this.bus.once('exit', r));
    }
    if (this.dir) await rm(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}
