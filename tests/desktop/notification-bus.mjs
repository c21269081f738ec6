// A private session bus (dbus-run-session) with the stand-in notification service on it; every
// desktop notification the program sends is appended to `file` as one JSON line.

import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import { waitFor } from './driver.mjs';
import { root } from './road.mjs';

export async function startNotificationBus(file) {
  const child = spawn('dbus-run-session', ['--', '/usr/bin/python3', path.join(root, 'tests/desktop/fake-notifications.py'), file], {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const address = await waitFor(() => out.split('\n').find((l) => l.startsWith('unix:')), { what: 'the notification bus', timeout: 20000 });
  return {
    address,
    // The bus, its daemon and the service end together: they share one process group.
    stop: async () => {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        process.kill(-child.pid, 'SIGTERM');
        await gone;
      }
      child.stdout.destroy();
      child.stderr.destroy();
    },
  };
}

/** The notifications recorded in `file` so far. */
export const recordedNotifications = async (file) =>
  (await readFile(file, 'utf8').catch(() => ''))
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
