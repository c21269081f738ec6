// Page crypto benchmark, run in Node: `npx tsx bench/page-crypto.bench.ts [--quick]`.
// Prints the mean time per operation of the node's post-quantum primitives and of the page's
// message and document-envelope paths.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { base64ToBytes, bytesToBase64 } from '../web/bytes/base64';
import { randomBytes } from '../web/crypto/randomBytes';
import {
  aeadSeal,
  deriveKey,
  ENVELOPE_LABEL,
  PqcCryptoService,
  sha256Hex,
  type DocumentEnvelope,
} from '../web/crypto/pqcCrypto';
import { memoryKeyStore } from '../web/crypto/testing/memoryKeyStore';

const quick = process.argv.includes('--quick');

const memoryService = () => new PqcCryptoService({ keyStore: memoryKeyStore() });

async function measure(name: string, runs: number, op: () => unknown): Promise<void> {
  await op(); // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i += 1) await op();
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / runs;
  console.log(`${name.padEnd(44)} ${ms.toFixed(2).padStart(9)} ms/op  (${runs} runs)`);
}

const n = (full: number) => (quick ? Math.max(1, Math.ceil(full / 10)) : full);

async function main(): Promise<void> {
  const kem = ml_kem768.keygen(randomBytes(64));
  const { cipherText } = ml_kem768.encapsulate(kem.publicKey, randomBytes(32));
  const dsa = ml_dsa65.keygen(randomBytes(32));
  const message = new TextEncoder().encode('VL-MESH:node-a:node-b:' + 'x'.repeat(64));
  const signature = ml_dsa65.sign(message, dsa.secretKey, { extraEntropy: false });

  await measure('ML-KEM-768 key pair', n(200), () => ml_kem768.keygen(randomBytes(64)));
  await measure('ML-KEM-768 encapsulation', n(200), () => ml_kem768.encapsulate(kem.publicKey, randomBytes(32)));
  await measure('ML-KEM-768 decapsulation', n(200), () => ml_kem768.decapsulate(cipherText, kem.secretKey));
  await measure('ML-DSA-65 sign', n(100), () => ml_dsa65.sign(message, dsa.secretKey, { extraEntropy: false }));
  await measure('ML-DSA-65 verify', n(200), () => ml_dsa65.verify(signature, message, dsa.publicKey));

  const alice = memoryService();
  const bob = memoryService();
  const bobKey = (await bob.ensureKeys()).kemPublicKey;
  await alice.ensureKeys();
  const text = 'a'.repeat(1024);
  await measure('encryptMeshPayload + decryptMeshMessage (1 KB)', n(50), async () => {
    const payload = await alice.encryptMeshPayload('node-a', 'node-b', bobKey, text);
    const plain = await bob.decryptMeshMessage({ ...payload, sender_node_id: 'node-a' }, 'node-b');
    if (plain !== text) throw new Error('round trip failed');
  });

  // A 10 MB document as the core would encrypt it for bob.
  const file = randomBytes(10 * 1024 * 1024);
  const dataKey = randomBytes(32);
  const { cipherText: ct, sharedSecret } = ml_kem768.encapsulate(base64ToBytes(bobKey));
  const wrapNonce = randomBytes(12);
  const contentNonce = randomBytes(12);
  const envelope: DocumentEnvelope = {
    key_encapsulation: {
      kem_ciphertext: bytesToBase64(ct),
      wrap_nonce: bytesToBase64(wrapNonce),
      wrapped_data_key: bytesToBase64(aeadSeal(deriveKey(sharedSecret, ENVELOPE_LABEL), wrapNonce, dataKey)),
      recipient_key_origin: 'node',
    },
    content_encryption: {
      nonce: bytesToBase64(contentNonce),
      ciphertext: bytesToBase64(aeadSeal(dataKey, contentNonce, new TextEncoder().encode(bytesToBase64(file)))),
    },
    metadata: { filename: 'big.bin', content_type: 'application/octet-stream', original_sha256: sha256Hex(file) },
  };
  await measure('decryptEnvelope (10 MB document)', n(5), async () => {
    const opened = await bob.decryptEnvelope(envelope, 1);
    if (opened.size !== file.length) throw new Error('envelope failed');
    bob.clearMemoryCache();
  });
  await measure('bytesToBase64 (10 MB)', n(5), () => bytesToBase64(file));
  const fileText = bytesToBase64(file);
  await measure('base64ToBytes (10 MB)', n(5), () => base64ToBytes(fileText));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
