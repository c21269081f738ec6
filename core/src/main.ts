import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildCore } from './server';

/** core/data beside the sources, wherever the command is started from. */
const DEFAULT_DATA_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../data');

interface Args {
  host: string;
  port: number;
  dataDir: string;
  /** Whether --data was given; test mode keeps its database in memory unless it was. */
  dataGiven: boolean;
  testMode: boolean;
  allowOrigins: string[];
  staticDir?: string;
}

const USAGE =
  'usage: tsx core/src/main.ts [--host 127.0.0.1] [--port 8787] [--data DIR] [--test] [--allow-origin ORIGIN ...] [--static DIR]';

export function parseArgs(argv: string[]): Args {
  const args: Args = { host: '127.0.0.1', port: 8787, dataDir: DEFAULT_DATA_DIR, dataGiven: false, testMode: false, allowOrigins: [] };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = () => {
      const v = argv[++i];
      if (v === undefined || v.startsWith('--')) throw new Error(`${flag} needs a value\n${USAGE}`);
      return v;
    };
    switch (flag) {
      case '--host': args.host = value(); break;
      case '--port': {
        const port = Number(value());
        if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`invalid port\n${USAGE}`);
        args.port = port;
        break;
      }
      case '--data': args.dataDir = value(); args.dataGiven = true; break;
      case '--test': args.testMode = true; break;
      case '--allow-origin':
        args.allowOrigins.push(value());
        while (argv[i + 1] !== undefined && !argv[i + 1].startsWith('--')) args.allowOrigins.push(argv[++i]);
        break;
      case '--static': args.staticDir = value(); break;
      case '--help': case '-h': console.log(USAGE); process.exit(0);
      // falls through (never reached)
      default: throw new Error(`unknown argument ${flag}\n${USAGE}`);
    }
  }
  return args;
}

async function main() {
  let args: Args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error((e as Error).message);
    process.exit(2);
  }
  const { app } = buildCore({
    dataDir: args.testMode && !args.dataGiven ? undefined : args.dataDir,
    testMode: args.testMode,
    allowOrigins: args.allowOrigins,
    staticDir: args.staticDir,
  });
  await app.listen({ host: args.host, port: args.port });
  const address = app.server.address();
  const port = typeof address === 'object' && address ? address.port : args.port;
  const host = args.host.includes(':') ? `[${args.host}]` : args.host;
  console.log(`Velmora core listening on http://${host}:${port}${args.testMode ? ' (test mode, temporary database)' : ''}`);
  const stop = () => {
    app.close().finally(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

// Started as a program (not imported, as the tests import parseArgs).
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(`Velmora core failed to start: ${(e as Error).message}`);
    process.exit(1);
  });
}
