// The page's layers, read from the import lines of its files (tests included): the way down is one
// way, between folders and between files, and the folders that must not know another do not
// import it. A failure names the importing files.

import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const WEB = dirname(fileURLToPath(import.meta.url));
const FEATURES = ['chat', 'calls', 'voice', 'vault', 'quorum', 'contacts'];

/** Arrows not yet mended (none today; an entry names "file -> folder"). */
const NOT_YET = new Set<string>();

/** Imports, re-exports, dynamic imports and module mocks of a file of the page. */
const IMPORT = /(?:\bfrom|\bimport|\bvi\.mock)\s*\(?\s*['"](\.{1,2}\/[^'"]*)['"]/g;

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === 'node_modules' ? [] : sources(path);
    return /\.tsx?$/.test(entry.name) ? [relative(WEB, path)] : [];
  });
}

/** The file an import names, relative to web/ (null when it lies outside the page). */
function target(from: string, spec: string): string | null {
  const base = resolve(WEB, dirname(from), spec);
  const file = [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts')].find((f) => existsSync(f) && statSync(f).isFile());
  const path = relative(WEB, file ?? base);
  return path.startsWith('..') ? null : path;
}

/** The folder of web/ a file lies in; files beside web/'s own configuration and entry have none. */
const folderOf = (file: string) => (file.includes('/') ? file.split('/')[0] : null);

const files = sources(WEB);
const imports = new Map(
  files.map((file) => {
    const text = readFileSync(join(WEB, file), 'utf8');
    const named = [...text.matchAll(IMPORT)].map((m) => target(file, m[1]));
    return [file, [...new Set(named.filter((t): t is string => t !== null))]];
  }),
);

/** Every import from one folder into another, as "file -> folder", with the arrows not yet mended left out. */
const arrows = files.flatMap((file) =>
  imports
    .get(file)!
    .map((to) => ({ file, from: folderOf(file), to: folderOf(to) }))
    .filter((a): a is { file: string; from: string; to: string } => !!a.from && !!a.to && a.from !== a.to)
    .filter((a) => !NOT_YET.has(`${a.file} -> ${a.to}`)),
);

/** The groups of nodes that reach each other (strongly connected, more than one node). */
function circles(edges: Map<string, Set<string>>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const found: string[][] = [];
  const visit = (node: string) => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    for (const next of edges.get(node) ?? []) {
      if (!index.has(next)) {
        visit(next);
        low.set(node, Math.min(low.get(node)!, low.get(next)!));
      } else if (stack.includes(next)) {
        low.set(node, Math.min(low.get(node)!, index.get(next)!));
      }
    }
    if (low.get(node) !== index.get(node)) return;
    const group: string[] = [];
    for (let top = stack.pop()!; ; top = stack.pop()!) {
      group.push(top);
      if (top === node) break;
    }
    if (group.length > 1) found.push(group.sort());
  };
  for (const node of edges.keys()) if (!index.has(node)) visit(node);
  return found;
}

const graph = (pairs: Array<[string, string]>) => {
  const edges = new Map<string, Set<string>>();
  for (const [from, to] of pairs) edges.set(from, (edges.get(from) ?? new Set()).add(to));
  return edges;
};

describe("the page's layers", () => {
  it('reads the import lines it checks', () => {
    // A pattern that matched nothing would pass every rule below.
    expect(arrows.some((a) => a.file === 'crypto/pqcKeys.ts' && a.to === 'bridge')).toBe(true);
    expect(imports.get('crypto/pqcCrypto.ts')).toContain('crypto/pqcMessages.ts');
  });

  it('no folders import each other, directly or round a longer circle', () => {
    const found = circles(graph(arrows.map((a) => [a.from, a.to])));
    const shown = found.map((group) => arrows.filter((a) => group.includes(a.from) && group.includes(a.to)).map((a) => `${a.file} -> ${a.to}`));
    expect(shown).toEqual([]);
  });

  it('no files import each other, directly or round a longer circle', () => {
    const pairs = [...imports].flatMap(([file, named]) => named.map((to): [string, string] => [file, to]));
    expect(circles(graph(pairs))).toEqual([]);
  });

  it.each<[string, (from: string) => boolean, (to: string) => boolean]>([
    ['bytes/ imports no other folder of the page', (f) => f === 'bytes', () => true],
    ['cipher/ imports no other folder of the page but bytes/', (f) => f === 'cipher', (t) => t !== 'bytes'],
    ['turns/ imports no other folder of the page', (f) => f === 'turns', () => true],
    ['shown/ imports no other folder of the page (the stand-in core reads it too)', (f) => f === 'shown', () => true],
    ['sender/ imports no other folder of the page (a worker loads it)', (f) => f === 'sender', () => true],
    ['bridge/ imports nothing of crypto/', (f) => f === 'bridge', (t) => t === 'crypto'],
    ['crypto/ imports nothing of api/', (f) => f === 'crypto', (t) => t === 'api'],
    ['crypto/ sends no request: it imports nothing of sender/', (f) => f === 'crypto', (t) => t === 'sender'],
    ['opening/ knows neither the crypto service nor requests nor the screens', (f) => f === 'opening', (t) => !['bytes', 'cipher', 'sender', 'turns'].includes(t)],
    ['ui/ knows no requests, no feature and not the app', (f) => f === 'ui', (t) => t === 'api' || t === 'app' || FEATURES.includes(t)],
    ['a feature imports neither app/ nor another feature', (f) => FEATURES.includes(f), (t) => t === 'app' || FEATURES.includes(t)],
  ])('%s', (_rule, from, forbidden) => {
    const offenders = arrows.filter((a) => from(a.from) && forbidden(a.to)).map((a) => `${a.file} -> ${a.to}`);
    expect(offenders).toEqual([]);
  });

  it.each(['opening', 'shown'])('%s/ is entered by its front door alone: no file outside it imports its inner files', (folder) => {
    const inner = arrows.filter((a) => a.to === folder).flatMap((a) => imports.get(a.file)!.filter((to) => folderOf(to) === folder && to !== `${folder}/index.ts`).map((to) => `${a.file} -> ${to}`));
    expect(inner).toEqual([]);
  });

  it('only sender/ sends: no other file of the page calls fetch itself', () => {
    const sending = files.filter((file) => folderOf(file) !== 'sender' && !/\.test\.tsx?$/.test(file) && !file.includes('/testing/'));
    expect(sending.filter((file) => /\bfetch\s*\(/.test(readFileSync(join(WEB, file), 'utf8')))).toEqual([]);
  });

  it('every arrow listed as not yet mended still exists (delete its entry once it is gone)', () => {
    const present = files.flatMap((file) => imports.get(file)!.map((to) => `${file} -> ${folderOf(to)}`));
    expect([...NOT_YET].filter((arrow) => !present.includes(arrow))).toEqual([]);
  });
});
