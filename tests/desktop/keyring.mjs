// A private Secret Service for tests: a session bus of its own (dbus-daemon) with gnome-keyring
// on it, its keyrings in a private folder. The login keyring can be locked (the Secret Service's
// Lock method) and unlocked again (the daemon replaced with the password on its standard input).
//
//   const keyring = await Keyring.start();   // unlocked
//   await keyring.lock(); await keyring.unlock();
//   keyring.env                              // { DBUS_SESSION_BUS_ADDRESS } for the program
//   await keyring.stop();

import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { waitFor } from './driver.mjs';

const PASSWORD = 'keyring-test-password';

// A session bus that starts no service on demand: a call to the Secret Service while no daemon
// owns its name (before the one started here has taken it, or while it replaces the one before)
// fails and is asked again, instead of having the bus start a daemon without the password.
const busConfig = (dir) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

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
    const config = path.join(k.dir, 'bus.conf');
    await writeFile(config, busConfig(k.dir));
    k.bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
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
