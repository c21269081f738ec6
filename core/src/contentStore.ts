import { createCipheriv, createHash } from 'node:crypto';
import { createReadStream, mkdirSync, mkdtempSync, rmSync, statSync, unlinkSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Readable } from 'node:stream';
import { random } from './pqc';

/**
 * Document contents on disk, one file per document, each already in the form the envelope
 * carries: the base64 text of the sealed content. Uploads are sealed piece by piece into it and
 * downloads stream it as it is, so no request holds a whole document in memory.
 */
export class ContentStore {
  private made = false;

  private constructor(
    private folder: string,
    private readonly temporary: boolean,
  ) {}

  /**
   * The store inside a data folder, or a temporary one (removed at close) for a database in
   * memory. The folder is made when the first upload arrives.
   */
  static open(dataDir?: string): ContentStore {
    return dataDir ? new ContentStore(join(dataDir, 'contents'), false) : new ContentStore('', true);
  }

  get dir(): string {
    if (!this.made) {
      if (this.temporary) this.folder = mkdtempSync(join(tmpdir(), 'velmora-contents-'));
      else mkdirSync(this.folder, { recursive: true, mode: 0o700 });
      this.made = true;
    }
    return this.folder;
  }

  pathOf(documentId: string): string {
    return join(this.dir, `${documentId.replace(/[^0-9a-f-]/gi, '')}.b64`);
  }

  /** A place for an upload while it arrives. */
  incomingPath(): string {
    return join(this.dir, `incoming-${Buffer.from(random(12)).toString('hex')}`);
  }

  /** Length of a stored content, or null when the document's content is not in the store. */
  sizeOf(documentId: string): number | null {
    try {
      return statSync(this.pathOf(documentId)).size;
    } catch {
      return null;
    }
  }

  /** A stored content, or its bytes `start` to `end` (both included). */
  read(documentId: string, start?: number, end?: number): Readable {
    return createReadStream(this.pathOf(documentId), { highWaterMark: 4 * 1024 * 1024, start, end });
  }

  remove(path: string): void {
    try {
      unlinkSync(path);
    } catch {
      // already gone
    }
  }

  close(): void {
    if (this.temporary && this.made) rmSync(this.folder, { recursive: true, force: true });
  }
}

/** Base64 of a byte stream given in pieces of any length: whole 3-byte groups go out, the rest waits. */
export class Base64Pieces {
  private rest = Buffer.alloc(0);

  push(bytes: Buffer): string {
    const all = this.rest.length ? Buffer.concat([this.rest, bytes]) : bytes;
    const whole = all.length - (all.length % 3);
    this.rest = Buffer.from(all.subarray(whole));
    return all.subarray(0, whole).toString('base64');
  }

  end(): string {
    const last = this.rest.toString('base64');
    this.rest = Buffer.alloc(0);
    return last;
  }
}

const PIECE = 3 * 1024 * 1024;

/**
 * Seals a file as a document's content (AES-256-GCM over the base64 text of the file, tag last)
 * and writes the base64 of the result to `out`.
 */
export async function sealFileContent(
  file: string,
  out: string,
  dataKey: Uint8Array,
  nonce: Uint8Array,
  piece = PIECE,
): Promise<void> {
  const cipher = createCipheriv('aes-256-gcm', dataKey, nonce);
  const plainText = new Base64Pieces();
  const sealedText = new Base64Pieces();
  const input = await open(file, 'r');
  const output = await open(out, 'w', 0o600);
  try {
    const buffer = Buffer.alloc(piece);
    for (;;) {
      const { bytesRead } = await input.read(buffer, 0, buffer.length, null);
      if (bytesRead === 0) break;
      await output.write(sealedText.push(cipher.update(plainText.push(buffer.subarray(0, bytesRead)), 'latin1')));
    }
    const last = Buffer.concat([cipher.update(plainText.end(), 'latin1'), cipher.final(), cipher.getAuthTag()]);
    await output.write(sealedText.push(last) + sealedText.end());
  } finally {
    await input.close();
    await output.close();
  }
}

/** SHA-256 (hex) of a file, read piece by piece. */
export async function fileSha256(file: string): Promise<string> {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file, { highWaterMark: PIECE })) hash.update(chunk as Buffer);
  return hash.digest('hex');
}
