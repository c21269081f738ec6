// The wire formats a node speaks, written independently of the page so tests can act as another node.
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { gcm } from '@noble/ciphers/aes.js';
import { randomBytes } from 'node:crypto';

export const MESH_LABEL = 'Velmora-Mesh-ML-KEM-768';
export const CALL_LABEL = 'Velmora-Call-ML-KEM-768';
export const ENVELOPE_LABEL = 'Velmora-Envelope-ML-KEM-768';

const enc = new TextEncoder();
const dec = new TextDecoder();

export const b64 = (b: Uint8Array) => Buffer.from(b).toString('base64');
export const unb64 = (t: string) => new Uint8Array(Buffer.from(t, 'base64'));
export const rand = (n: number) => new Uint8Array(randomBytes(n));
export const utf8 = (t: string) => enc.encode(t);
export const fromUtf8 = (b: Uint8Array) => dec.decode(b);

export interface NodeKeys {
  kemPublicKey: string;
  kemSecretKey: Uint8Array;
  sigPublicKey: string;
  sigSecretKey: Uint8Array;
}

export function newNodeKeys(): NodeKeys {
  const kem = ml_kem768.keygen(rand(64));
  const sig = ml_dsa65.keygen(rand(32));
  return {
    kemPublicKey: b64(kem.publicKey),
    kemSecretKey: kem.secretKey,
    sigPublicKey: b64(sig.publicKey),
    sigSecretKey: sig.secretKey,
  };
}

/** Deterministic pure ML-DSA-65 with an empty context, base64 result. */
export const sign = (keys: NodeKeys, message: string) =>
  b64(ml_dsa65.sign(utf8(message), keys.sigSecretKey, { extraEntropy: false }));

const kdf = (ss: Uint8Array, label: string) => hkdf(sha256, ss, undefined, utf8(label), 32);

export function wrapKey(publicKey: string, key: Uint8Array, label: string) {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(unb64(publicKey));
  const nonce = rand(12);
  return {
    kem_ciphertext: b64(cipherText),
    wrap_nonce: b64(nonce),
    wrapped: b64(gcm(kdf(sharedSecret, label), nonce).encrypt(key)),
  };
}

export function unwrapKey(keys: NodeKeys, kemCiphertext: string, wrapNonce: string, wrapped: string, label: string) {
  const ss = ml_kem768.decapsulate(unb64(kemCiphertext), keys.kemSecretKey);
  return gcm(kdf(ss, label), unb64(wrapNonce)).decrypt(unb64(wrapped));
}

export const seal = (key: Uint8Array, nonce: Uint8Array, data: Uint8Array) => b64(gcm(key, nonce).encrypt(data));
export const open = (key: Uint8Array, nonce: string, data: string) => gcm(key, unb64(nonce)).decrypt(unb64(data));

export function meshPayload(keys: NodeKeys, sender: string, recipient: string, recipientKey: string, text: string) {
  const k = rand(32);
  const nonce = rand(12);
  const ciphertext = seal(k, nonce, utf8(text));
  const forPeer = wrapKey(recipientKey, k, MESH_LABEL);
  const forMe = wrapKey(keys.kemPublicKey, k, MESH_LABEL);
  return {
    kem_algorithm: 'ML-KEM-768',
    kem_ciphertext: forPeer.kem_ciphertext,
    wrap_nonce: forPeer.wrap_nonce,
    wrapped_key: forPeer.wrapped,
    content_nonce: b64(nonce),
    ciphertext,
    sender_kem_ciphertext: forMe.kem_ciphertext,
    sender_wrap_nonce: forMe.wrap_nonce,
    sender_wrapped_key: forMe.wrapped,
    signature: sign(keys, `VL-MESH:${sender}:${recipient}:${ciphertext}`),
  };
}

type Msg = Record<string, any>;

export function openMeshMessage(keys: NodeKeys, message: Msg, me: string): string {
  const own = message.sender_node_id === me;
  const pick = (f: string) => (own && message[`sender_${f}`] ? message[`sender_${f}`] : message[f]);
  const k = unwrapKey(keys, pick('kem_ciphertext'), pick('wrap_nonce'), pick('wrapped_key'), MESH_LABEL);
  return fromUtf8(open(k, message.content_nonce, message.ciphertext));
}

export interface Member {
  node_id: string;
  kem_public_key: string;
}

function recipientList(keys: NodeKeys, me: string, members: Member[]) {
  const seen = new Set<string>();
  const out: Member[] = [];
  for (const m of [{ node_id: me, kem_public_key: keys.kemPublicKey }, ...members]) {
    if (!m.node_id || !m.kem_public_key || seen.has(m.node_id)) continue;
    seen.add(m.node_id);
    out.push(m);
  }
  return out;
}

export function groupPayload(keys: NodeKeys, groupId: string, sender: string, members: Member[], text: string) {
  const k = rand(32);
  const nonce = rand(12);
  const ciphertext = seal(k, nonce, utf8(text));
  const recipients = recipientList(keys, sender, members).map((m) => {
    const w = wrapKey(m.kem_public_key, k, MESH_LABEL);
    return { node_id: m.node_id, kem_algorithm: 'ML-KEM-768', kem_ciphertext: w.kem_ciphertext, wrap_nonce: w.wrap_nonce, wrapped_key: w.wrapped };
  });
  return {
    kem_algorithm: 'ML-KEM-768',
    content_nonce: b64(nonce),
    ciphertext,
    recipients,
    signature: sign(keys, `VL-GROUP-MESH:${groupId}:${sender}:${ciphertext}`),
  };
}

export function openGroupMessage(keys: NodeKeys, message: Msg, me: string): string {
  const entry = (Array.isArray(message.recipients) ? message.recipients : []).find((r: Msg) => r.node_id === me);
  if (!entry) throw new Error('no key for this node');
  const k = unwrapKey(keys, entry.kem_ciphertext, entry.wrap_nonce, entry.wrapped_key, MESH_LABEL);
  return fromUtf8(open(k, message.content_nonce, message.ciphertext));
}

export function callOffer(keys: NodeKeys, caller: string, callee: string, calleeKey: string) {
  const s = rand(32);
  const forPeer = wrapKey(calleeKey, s, CALL_LABEL);
  const forMe = wrapKey(keys.kemPublicKey, s, CALL_LABEL);
  return {
    sessionKey: s,
    body: {
      kem_algorithm: 'ML-KEM-768',
      kem_ciphertext: forPeer.kem_ciphertext,
      wrap_nonce: forPeer.wrap_nonce,
      wrapped_key: forPeer.wrapped,
      caller_kem_ciphertext: forMe.kem_ciphertext,
      caller_wrap_nonce: forMe.wrap_nonce,
      caller_wrapped_key: forMe.wrapped,
      offer_signature: sign(keys, `VL-CALL-OFFER:${caller}:${callee}:${forPeer.kem_ciphertext}`),
    },
  };
}

export function groupCallOffer(keys: NodeKeys, groupId: string, caller: string, members: Member[]) {
  const s = rand(32);
  const recipients = recipientList(keys, caller, members).map((m) => {
    const w = wrapKey(m.kem_public_key, s, CALL_LABEL);
    return { node_id: m.node_id, recipient_node_id: m.node_id, kem_algorithm: 'ML-KEM-768', kem_ciphertext: w.kem_ciphertext, wrap_nonce: w.wrap_nonce, wrapped_key: w.wrapped };
  });
  const own = recipients[0];
  return {
    sessionKey: s,
    body: {
      kem_algorithm: 'ML-KEM-768',
      kem_ciphertext: own.kem_ciphertext,
      wrap_nonce: own.wrap_nonce,
      wrapped_key: own.wrapped_key,
      caller_kem_ciphertext: own.kem_ciphertext,
      caller_wrap_nonce: own.wrap_nonce,
      caller_wrapped_key: own.wrapped_key,
      recipients,
      offer_signature: sign(keys, `VL-GROUP-CALL-OFFER:${groupId}:${caller}`),
    },
  };
}

export function callKey(keys: NodeKeys, call: Msg, me: string): Uint8Array {
  if (Array.isArray(call.recipients) && call.recipients.length > 0) {
    const e = call.recipients.find((r: Msg) => r.node_id === me || r.recipient_node_id === me);
    if (!e) throw new Error('no call key for this node');
    return unwrapKey(keys, e.kem_ciphertext, e.wrap_nonce, e.wrapped_key, CALL_LABEL);
  }
  const p = call.caller_node_id === me ? 'caller_' : '';
  return unwrapKey(keys, call[`${p}kem_ciphertext`], call[`${p}wrap_nonce`], call[`${p}wrapped_key`], CALL_LABEL);
}

/** Opens a document envelope with this node's key: recipient blocks first, then the upload's block. */
export function openEnvelope(keys: NodeKeys, envelope: Msg): Uint8Array {
  const blocks = [...(Array.isArray(envelope.recipients) ? envelope.recipients : []), envelope.key_encapsulation ?? {}];
  for (const b of blocks) {
    try {
      const k = unwrapKey(keys, b.kem_ciphertext, b.wrap_nonce, b.wrapped_data_key, ENVELOPE_LABEL);
      const text = fromUtf8(open(k, envelope.content_encryption.nonce, envelope.content_encryption.ciphertext));
      return unb64(text);
    } catch {
      // not a block for this node
    }
  }
  throw new Error('no envelope block opens with this node key');
}

export function rewrapEnvelopeKey(keys: NodeKeys, envelope: Msg, recipientKey: string) {
  const blocks = [...(Array.isArray(envelope.recipients) ? envelope.recipients : []), envelope.key_encapsulation ?? {}];
  for (const b of blocks) {
    let k: Uint8Array;
    try {
      k = unwrapKey(keys, b.kem_ciphertext, b.wrap_nonce, b.wrapped_data_key, ENVELOPE_LABEL);
    } catch {
      continue;
    }
    const w = wrapKey(recipientKey, k, ENVELOPE_LABEL);
    return { kem_algorithm: 'ML-KEM-768', kem_ciphertext: w.kem_ciphertext, wrapped_data_key: w.wrapped, wrap_nonce: w.wrap_nonce };
  }
  throw new Error('no envelope block opens with this node key');
}
