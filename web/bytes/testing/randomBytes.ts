// Random bytes for tests, in a buffer of their own and of any length (the platform's source fills
// at most 64 KiB a call).

import { randomBytes as nodeRandomBytes } from 'node:crypto';

export const randomBytes = (count: number): Uint8Array => new Uint8Array(nodeRandomBytes(count));
