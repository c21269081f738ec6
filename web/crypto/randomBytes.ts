// Random bytes from the web platform's cryptographic source.

// getRandomValues fills at most 65,536 bytes per call.
const RANDOM_CHUNK = 65_536;

export function randomBytes(count: number): Uint8Array {
  const out = new Uint8Array(count);
  for (let start = 0; start < count; start += RANDOM_CHUNK) {
    globalThis.crypto.getRandomValues(out.subarray(start, Math.min(start + RANDOM_CHUNK, count)));
  }
  return out;
}
