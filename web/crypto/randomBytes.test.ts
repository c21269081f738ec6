import { describe, expect, it } from 'vitest';
import { randomBytes } from './randomBytes';

describe('randomBytes', () => {
  it('fills buffers larger than one platform call', () => {
    const bytes = randomBytes(70_000);
    expect(bytes.length).toBe(70_000);
    // A tail of 4,464 bytes left unfilled would be all zero.
    expect(bytes.subarray(65_536).some((b) => b !== 0)).toBe(true);
    expect(randomBytes(32)).not.toEqual(randomBytes(32));
  });
});
