// All cryptography of the page: this node's ML-KEM-768 and ML-DSA-65 key pairs, the message,
// call and document-envelope formats exchanged with other nodes, and the wipe lists of
// decrypted material.

import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { gcm } from '@noble/ciphers/aes.js';
import { loadPqcKeys, savePqcKeys, type PqcKeys } from '../bridge/nativeBridge';
import {
  base64ToBytes,
  bytesToBase64,
  mimeEssence,
  randomBytes,
  sanitizeFilename,
  sniffMimeType,
} from './codec';
import { aesGcmOpen, aesGcmSeal, bulkSha256 } from './aesGcm';
import { decodeBase64Bytes, decodeBase64Text } from './bulkBase64';
import { blobInParts } from './bulkBlob';
import { RunKey } from './runKey';
import type { DownloadRequest } from '../api/downloadRequest';
import type { FetchedEnvelope } from './documentWorkerCore';

// ---- wire formats ------------------------------------------------------------------------------

export const KEM_ALGORITHM = 'ML-KEM-768' as const;

export const MESH_LABEL = 'Velmora-Mesh-ML-KEM-768';
export const CALL_LABEL = 'Velmora-Call-ML-KEM-768';
export const ENVELOPE_LABEL = 'Velmora-Envelope-ML-KEM-768';

export interface MeshPayload {
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped_key: string;
  content_nonce: string;
  ciphertext: string;
  sender_kem_ciphertext: string;
  sender_wrap_nonce: string;
  sender_wrapped_key: string;
  signature: string;
}

/** A received 1:1 message: the payload fields (the sender's twins may be missing) and its sender. */
export type MeshMessageInput = Pick<
  MeshPayload,
  'kem_ciphertext' | 'wrap_nonce' | 'wrapped_key' | 'content_nonce' | 'ciphertext'
> &
  Partial<Pick<MeshPayload, 'sender_kem_ciphertext' | 'sender_wrap_nonce' | 'sender_wrapped_key'>> & {
    sender_node_id?: string | null;
  };

export interface GroupRecipientKey {
  node_id: string;
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped_key: string;
}

export interface GroupMeshPayload {
  kem_algorithm: typeof KEM_ALGORITHM;
  content_nonce: string;
  ciphertext: string;
  recipients: GroupRecipientKey[];
  signature: string;
}

export interface GroupMessageInput {
  recipients?: unknown;
  content_nonce: string;
  ciphertext: string;
}

/** A group member as the core lists it; entries without an id or a key are skipped. */
export interface KemMember {
  node_id?: string | null;
  kem_public_key?: string | null;
}

export interface CallRecipientKey {
  node_id: string;
  recipient_node_id: string;
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped_key: string;
}

export interface VoiceCallOffer {
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped_key: string;
  caller_kem_ciphertext: string;
  caller_wrap_nonce: string;
  caller_wrapped_key: string;
  recipients?: CallRecipientKey[];
  offer_signature: string;
}

export interface CallSessionKey {
  sessionKey: Uint8Array;
  fingerprint: string;
}

export type CreatedCallOffer = VoiceCallOffer & CallSessionKey;

/** The key fields of a call record as the core returns it. */
export interface CallKeyRecord {
  caller_node_id?: string | null;
  kem_ciphertext?: string | null;
  wrap_nonce?: string | null;
  wrapped_key?: string | null;
  caller_kem_ciphertext?: string | null;
  caller_wrap_nonce?: string | null;
  caller_wrapped_key?: string | null;
  recipients?: Array<Partial<CallRecipientKey>> | null;
}

export interface CallFrame {
  nonce: string;
  ciphertext: string;
  seq?: number;
  sender_node_id?: string;
}

export interface VelparcelContent {
  filename: string;
  mimeType: string;
  size: number;
  base64: string;
}

export interface VoiceContent {
  isVoice: true;
  filename: string;
  mimeType: string;
  size: number;
  durationSec: number;
  waveform: number[];
  base64: string;
}

export interface DecryptedFile {
  blobUrl: string;
  bytes: Uint8Array;
  sha256: string;
  filename: string;
  mimeType: string;
  size: number;
}

export interface EnvelopeKeyBlock {
  kem_algorithm?: string;
  kem_ciphertext?: string;
  wrap_nonce?: string;
  wrapped_data_key?: string;
  recipient_node_id?: string;
}

export interface DocumentEnvelope {
  key_encapsulation?: (EnvelopeKeyBlock & { recipient_key_origin?: string | null }) | null;
  recipients?: EnvelopeKeyBlock[] | null;
  /**
   * `ciphertext` is base64 text, its ASCII bytes as a download cut them out (see readEnvelopeBody),
   * or a content a crypto worker collected and keeps (see documentWorkerCore.ts).
   */
  content_encryption?: { nonce?: string; ciphertext?: string | Uint8Array | HeldContent } | null;
  metadata?: { filename?: string | null; content_type?: string | null; original_sha256?: string | null } | null;
  [field: string]: unknown;
}

/** An envelope's sealed content kept by a crypto worker: opened there, or taken back. */
export interface HeldContent {
  readonly heldContent: true;
  /** Opens the content with the data key (zero-filled there) and hashes the file. */
  open(dataKey: Uint8Array, nonce: string | null): Promise<{ bytes: Uint8Array; sha256: string }>;
  /** The sealed content's base64 as ASCII bytes, for the core's decryption. */
  take(): Promise<Uint8Array>;
  release(): void;
}

export const isHeldContent = (value: unknown): value is HeldContent =>
  !!value && typeof value === 'object' && (value as HeldContent).heldContent === true;

/** The block this node makes to share a document key with another node. */
export interface SharedKeyBlock {
  kem_algorithm: typeof KEM_ALGORITHM;
  kem_ciphertext: string;
  wrapped_data_key: string;
  wrap_nonce: string;
}

/** The core's decrypt-text request for envelopes this node cannot open itself. */
export type EnvelopeDecryptFallback = (envelope: DocumentEnvelope) => Promise<{ text?: string | null } | null | undefined>;

/**
 * This node's decapsulation key, decoded once for a run of message decryptions (a decryption
 * pass over a page of history) instead of once per message. `close` zero-fills the decoded key;
 * the full wipe (`clearMemoryCache`) does too, and a run whose key was wiped fails with
 * `MessageKeysWiped`.
 */
export interface MessageKeys {
  decryptMeshMessage(message: MeshMessageInput, myNodeId: string): Promise<string>;
  decryptGroupMeshMessage(message: GroupMessageInput, myNodeId: string): Promise<string>;
  /**
   * On crypto workers: opens a run of messages at once, each worker taking its share in one
   * request; each entry is that message's text or the error it met, in order. Absent on the
   * page's thread, where a run goes one message at a time.
   */
  readonly decryptMany?: (messages: readonly MessageToOpen[], myNodeId: string) => Promise<Array<string | Error>>;
  close(): void;
}

/** A message of a run: 1:1 or group. */
export type MessageToOpen = { message: MeshMessageInput; group: false } | { message: GroupMessageInput; group: true };

/** A decryption asked of `MessageKeys` after they were closed or wiped. */
export class MessageKeysWiped extends Error {
  constructor() {
    super('The decryption key was wiped');
    this.name = 'MessageKeysWiped';
  }
}

export interface KeyRecordStore {
  load(): Promise<PqcKeys | null>;
  save(keys: PqcKeys): Promise<void>;
}

export interface PqcCryptoOptions {
  keyStore?: KeyRecordStore;
  envelopeFallback?: EnvelopeDecryptFallback;
}

// ---- fixed texts -------------------------------------------------------------------------------

export const NO_GROUP_MESSAGE_KEY = 'Nessuna chiave incapsulata per questo nodo nel messaggio di gruppo.';
export const NO_GROUP_CALL_KEY = 'Nessuna chiave di sessione PQC per questo nodo nella chiamata di gruppo.';
export const ENVELOPE_NOT_AUTHORISED =
  'Questo nodo desktop non è autorizzato a decifrare il documento. Condividilo con questo nodo dall\u2019app o dal dispositivo proprietario.';
export const ENVELOPE_HASH_MISMATCH = 'Integrità compromessa: hash SHA-256 non corrispondente.';
export const ENVELOPE_KEY_UNAVAILABLE =
  'Impossibile estrarre la chiave del documento: questo nodo desktop non possiede una chiave autorizzata per questo file.';
export const ENVELOPE_FALLBACK_EMPTY = 'Il core non ha restituito il contenuto decifrato del documento.';
export const ENVELOPE_FALLBACK_MISSING = 'Decifratura tramite il core non disponibile.';

// ---- primitives --------------------------------------------------------------------------------

const utf8 = new TextEncoder();
const utf8Decoder = new TextDecoder();

export function deriveKey(sharedSecret: Uint8Array, label: string): Uint8Array {
  return hkdf(sha256, sharedSecret, undefined, utf8.encode(label), 32);
}

/** Every key this service makes, seals messages and calls with, or wraps for them, is AES-256: 32 bytes. */
export const KEY_BYTES = 32;
/**
 * A document's data key is made by the core that built the envelope, which may choose AES-128,
 * -192 or -256: opening and re-wrapping it take any of the three lengths.
 */
const DATA_KEY_BYTES: readonly number[] = [16, 24, 32];
const AES_256_ONLY: readonly number[] = [KEY_BYTES];
/** Every AES-GCM nonce of the formats is 12 bytes. */
export const NONCE_BYTES = 12;

// The cipher itself also takes nonces of other lengths, and 16- and 24-byte keys where a format
// does not; anything else is refused before it is used.
function checkKeyAndNonce(key: Uint8Array, nonce: Uint8Array, keyLengths: readonly number[] = AES_256_ONLY): void {
  if (!keyLengths.includes(key.length)) throw new Error(`AES-GCM key must be ${keyLengths.join(', ')} bytes, got ${key.length}`);
  if (nonce.length !== NONCE_BYTES) throw new Error(`AES-GCM nonce must be ${NONCE_BYTES} bytes, got ${nonce.length}`);
}

export function aeadSeal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  checkKeyAndNonce(key, nonce);
  return gcm(key, nonce).encrypt(data);
}

export function aeadOpen(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Uint8Array {
  checkKeyAndNonce(key, nonce);
  return gcm(key, nonce).decrypt(data);
}

// Contents (texts, attachments, voice messages, documents) may be large: they go through the
// web view's AES-GCM where it exists (see aesGcm.ts), with the same bytes as aeadSeal/aeadOpen.
async function contentSeal(key: Uint8Array, nonce: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  checkKeyAndNonce(key, nonce);
  return aesGcmSeal(key, nonce, data);
}

async function contentOpen(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array, keyLengths = AES_256_ONLY): Promise<Uint8Array> {
  checkKeyAndNonce(key, nonce, keyLengths);
  return aesGcmOpen(key, nonce, sealed);
}

/** A call key must be 32 bytes and not all zero (a wiped key, or none at all). */
function checkCallKey(sessionKey: Uint8Array): void {
  if (!(sessionKey instanceof Uint8Array)) throw new Error('Call key missing');
  if (sessionKey.length !== KEY_BYTES) throw new Error(`Call key must be ${KEY_BYTES} bytes, got ${sessionKey.length}`);
  if (sessionKey.every((b) => b === 0)) throw new Error('Call key is all zero');
}

/** Whether a call key may be used: 32 bytes, not all zero. */
export function isUsableCallKey(sessionKey: unknown): sessionKey is Uint8Array {
  try {
    checkCallKey(sessionKey as Uint8Array);
    return true;
  } catch {
    return false;
  }
}

/** Zero-fills a buffer; one that can no longer be written is left as it is. */
function wipe(bytes: Uint8Array): void {
  try {
    bytes.fill(0);
  } catch {
    // Detached or read-only.
  }
}

export function sha256Hex(bytes: Uint8Array): string {
  return bytesToHex(sha256(bytes));
}

/** Upper-case SHA-256 of the call key, first 16 digits in four groups: "6668 · 7AAD · …". */
export function callFingerprint(sessionKey: Uint8Array): string {
  checkCallKey(sessionKey);
  const hex = sha256Hex(sessionKey).toUpperCase();
  return [0, 4, 8, 12].map((i) => hex.slice(i, i + 4)).join(' \u00b7 ');
}

interface WrappedKey {
  kem_ciphertext: string;
  wrap_nonce: string;
  wrapped: string;
}

function wrapKey(publicKey: Uint8Array, key: Uint8Array, label: string, keyLengths = AES_256_ONLY): WrappedKey {
  if (!keyLengths.includes(key.length)) throw new Error(`Wrapped key must be ${keyLengths.join(', ')} bytes, got ${key.length}`);
  // The library wipes only randomness it draws itself; this message is ours to wipe.
  const message = randomBytes(32);
  let encapsulated: { cipherText: Uint8Array; sharedSecret: Uint8Array };
  try {
    encapsulated = ml_kem768.encapsulate(publicKey, message);
  } finally {
    message.fill(0);
  }
  const { cipherText, sharedSecret } = encapsulated;
  const kek = deriveKey(sharedSecret, label);
  try {
    const nonce = randomBytes(NONCE_BYTES);
    const wrapped = aeadSeal(kek, nonce, key);
    return { kem_ciphertext: bytesToBase64(cipherText), wrap_nonce: bytesToBase64(nonce), wrapped: bytesToBase64(wrapped) };
  } finally {
    sharedSecret.fill(0);
    kek.fill(0);
  }
}

/** Decapsulates and derives the key that opens a wrapped key; the shared secret is wiped. */
function keyEncryptionKey(secretKey: Uint8Array | RunKey, kemCiphertext: string | null | undefined, label: string): Uint8Array {
  const cipherText = base64ToBytes(kemCiphertext);
  const sharedSecret = secretKey instanceof RunKey ? secretKey.decapsulate(cipherText) : ml_kem768.decapsulate(cipherText, secretKey);
  try {
    return deriveKey(sharedSecret, label);
  } finally {
    sharedSecret.fill(0);
  }
}

function checkUnwrapped(key: Uint8Array, keyLengths: readonly number[]): Uint8Array {
  if (!keyLengths.includes(key.length)) {
    key.fill(0);
    throw new Error(`Unwrapped key must be ${keyLengths.join(', ')} bytes, got ${key.length}`);
  }
  return key;
}

function unwrapKey(
  secretKey: Uint8Array,
  kemCiphertext: string | null | undefined,
  wrapNonce: string | null | undefined,
  wrapped: string | null | undefined,
  label: string,
  keyLengths = AES_256_ONLY,
): Uint8Array {
  const kek = keyEncryptionKey(secretKey, kemCiphertext, label);
  try {
    return checkUnwrapped(aeadOpen(kek, base64ToBytes(wrapNonce), base64ToBytes(wrapped)), keyLengths);
  } finally {
    kek.fill(0);
  }
}

/** unwrapKey with the web view's AES-GCM (faster in the page than the noble code, same result). */
async function unwrapKeyAsync(
  secretKey: Uint8Array | RunKey,
  kemCiphertext: string | null | undefined,
  wrapNonce: string | null | undefined,
  wrapped: string | null | undefined,
  label: string,
): Promise<Uint8Array> {
  const kek = keyEncryptionKey(secretKey, kemCiphertext, label);
  try {
    return checkUnwrapped(await contentOpen(kek, base64ToBytes(wrapNonce), base64ToBytes(wrapped)), AES_256_ONLY);
  } finally {
    kek.fill(0);
  }
}

/** Runs `use` with a fresh 32-byte key; the key is zero-filled afterwards, also when `use` fails. */
async function withContentKey<T>(use: (key: Uint8Array) => Promise<T>): Promise<T> {
  const key = randomBytes(KEY_BYTES);
  try {
    return await use(key);
  } finally {
    key.fill(0);
  }
}

/** Seals UTF-8 text under a content key; the encoded plain text is zero-filled afterwards. */
async function sealText(key: Uint8Array, nonce: Uint8Array, text: string): Promise<string> {
  const plain = utf8.encode(text);
  try {
    return bytesToBase64(await contentSeal(key, nonce, plain));
  } finally {
    plain.fill(0);
  }
}

/** Opens sealed UTF-8 text; the decrypted bytes are zero-filled once decoded. */
async function openText(key: Uint8Array, nonce: Uint8Array, sealed: Uint8Array): Promise<string> {
  const plain = await contentOpen(key, nonce, sealed);
  try {
    return utf8Decoder.decode(plain);
  } finally {
    plain.fill(0);
  }
}

type KeyFields = { kem_ciphertext?: string | null; wrap_nonce?: string | null; wrapped_key?: string | null };

/** What opening one message needs besides the key: its key fields for this node and its content. */
export interface MessageContentInput {
  fields: KeyFields;
  content_nonce?: string | null;
  ciphertext?: string | null;
}

/** The key fields of a 1:1 message for this node: the sender's twins on its own messages. */
function meshKeyFields(message: MeshMessageInput, myNodeId: string): KeyFields {
  const own = message.sender_node_id === myNodeId;
  const pick = (plain: string, twin: string | undefined) => (own && twin ? twin : plain);
  return {
    kem_ciphertext: pick(message.kem_ciphertext, message.sender_kem_ciphertext),
    wrap_nonce: pick(message.wrap_nonce, message.sender_wrap_nonce),
    wrapped_key: pick(message.wrapped_key, message.sender_wrapped_key),
  };
}

/** The first recipient entry of a group message made for this node. */
function groupKeyFields(message: GroupMessageInput, myNodeId: string): KeyFields {
  const recipients = Array.isArray(message.recipients) ? (message.recipients as Partial<GroupRecipientKey>[]) : [];
  const entry = recipients.find((r) => r && r.node_id === myNodeId);
  if (!entry) throw new Error(NO_GROUP_MESSAGE_KEY);
  return entry;
}

/** This node first, then the members in order; no id, no key or a repeated id is skipped. */
function recipientList(selfId: string, selfKey: string, members: readonly KemMember[]) {
  const seen = new Set<string>();
  const out: Array<{ node_id: string; key: string }> = [];
  for (const entry of [{ node_id: selfId, kem_public_key: selfKey }, ...members]) {
    const nodeId = entry?.node_id;
    const key = entry?.kem_public_key;
    if (!nodeId || !key || seen.has(nodeId)) continue;
    seen.add(nodeId);
    out.push({ node_id: nodeId, key });
  }
  return out;
}

/** Runs `use` with a decoded secret key and zero-fills the decoded copy afterwards. */
function withSecretKey<T>(base64: string, use: (secretKey: Uint8Array) => T): T {
  const secretKey = base64ToBytes(base64);
  try {
    return use(secretKey);
  } finally {
    secretKey.fill(0);
  }
}

const hasText = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

/** The envelope as the core reads it: a content cut out as bytes goes back in as text. */
async function withTextContent(envelope: DocumentEnvelope): Promise<DocumentEnvelope> {
  const content = envelope.content_encryption;
  const held = content?.ciphertext;
  const bytes = isHeldContent(held) ? await held.take() : held;
  if (!content || !(bytes instanceof Uint8Array)) return envelope;
  return { ...envelope, content_encryption: { ...content, ciphertext: utf8Decoder.decode(bytes) } };
}

/**
 * An envelope's content opened with its data key: the sealed base64 decoded, AES-GCM opened, the
 * file's base64 decoded. Large contents are decoded in slices; the opened text is zero-filled.
 */
export async function openEnvelopeContent(dataKey: Uint8Array, nonce: string | null, ciphertext: string | Uint8Array | null): Promise<Uint8Array> {
  const sealed = ciphertext instanceof Uint8Array ? await decodeBase64Bytes(ciphertext) : await decodeBase64Text(ciphertext);
  step('decoded');
  const opened = await contentOpen(dataKey, base64ToBytes(nonce), sealed, DATA_KEY_BYTES);
  step('opened');
  try {
    const bytes = await decodeBase64Bytes(opened);
    step('content-decoded');
    return bytes;
  } finally {
    opened.fill(0);
  }
}

/** A performance mark of the envelope's steps, read by the vault benchmark. */
const step = (name: string) => globalThis.performance?.mark?.(`velmora-envelope:${name}`);

/**
 * The type of a decrypted file's in-memory object. A PDF's is exactly application/pdf, whatever
 * parameters the stored type carries (a type the web view cannot take would leave the object
 * untyped, and the preview's frame would then read it as it likes).
 */
const objectType = (mimeType: string) => (mimeEssence(mimeType) === 'application/pdf' ? 'application/pdf' : mimeType);

/** A field from a peer or the core: its text, or null when it is absent or not a text. */
const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** Unwraps a message's content key with this node's key and opens its content. */
export async function openMessageContent(secretKey: () => Uint8Array | RunKey, input: MessageContentInput): Promise<string> {
  const { fields } = input;
  const contentKey = await unwrapKeyAsync(secretKey(), fields.kem_ciphertext, fields.wrap_nonce, fields.wrapped_key, MESH_LABEL);
  try {
    return await openText(contentKey, base64ToBytes(input.content_nonce), base64ToBytes(input.ciphertext));
  } finally {
    contentKey.fill(0);
  }
}

/** A message's key fields for this node with its content: what a crypto worker receives. */
export function messageContentInput(message: MeshMessageInput, myNodeId: string, group: false): MessageContentInput;
export function messageContentInput(message: GroupMessageInput, myNodeId: string, group: true): MessageContentInput;
export function messageContentInput(message: MeshMessageInput | GroupMessageInput, myNodeId: string, group: boolean): MessageContentInput {
  const fields = group ? groupKeyFields(message as GroupMessageInput, myNodeId) : meshKeyFields(message as MeshMessageInput, myNodeId);
  return {
    fields: { kem_ciphertext: fields.kem_ciphertext, wrap_nonce: fields.wrap_nonce, wrapped_key: fields.wrapped_key },
    content_nonce: message.content_nonce,
    ciphertext: message.ciphertext,
  };
}

/**
 * Workers that open messages off the page's thread (see cryptoPool.ts). `open` hands them a copy
 * of the decapsulation key for one pass, or returns null when they cannot take it (not started,
 * or refused by the web view): the pass then runs here.
 */
export interface MessageWorkers {
  open(secretKey: Uint8Array): WorkerPass | null;
  /**
   * Downloads an envelope in a worker, which keeps its sealed content (see `HeldContent`); null
   * when the workers cannot take it.
   */
  fetchEnvelope(request: DownloadRequest, signal?: AbortSignal): Promise<FetchedEnvelope> | null;
  /** Zero-fills every key the workers hold; their pending openings fail with `MessageKeysWiped`. */
  wipe(): void;
}

export interface WorkerPass {
  open(input: MessageContentInput): Promise<string>;
  /** Each message's text or the error it met, in order; a wiped key fails with `MessageKeysWiped`. */
  openMany(inputs: MessageContentInput[]): Promise<Array<string | Error>>;
  close(): void;
}

// ---- the service -------------------------------------------------------------------------------

export class PqcCryptoService {
  /** Bytes of opened files and attachments, zero-filled at the next wipe of decrypted files. */
  readonly activeBuffers: Uint8Array[] = [];
  /** Object URLs of opened files, revoked at the next wipe of decrypted files. */
  readonly activeBlobUrls: string[] = [];
  /**
   * Call keys made or unwrapped here. A key is wiped when its call ends (`releaseCallKey`) or by
   * the full wipe (lock, logout, forgetting the node); closing a preview leaves it alone.
   */
  readonly activeCallKeys: Uint8Array[] = [];

  private readonly keyStore: KeyRecordStore;
  private envelopeFallback?: EnvelopeDecryptFallback;
  private keyCreation: Promise<PqcKeys> | null = null;
  /** Decapsulation keys decoded for runs of decryptions (`openMessageKeys`), until closed or wiped. */
  private readonly openSecretKeys = new Set<RunKey>();
  private workers?: MessageWorkers;

  constructor(options: PqcCryptoOptions = {}) {
    this.keyStore = options.keyStore ?? { load: loadPqcKeys, save: savePqcKeys };
    this.envelopeFallback = options.envelopeFallback;
  }

  /** Sets the core request used for envelopes that no key of this node opens. */
  setEnvelopeFallback(fallback: EnvelopeDecryptFallback): void {
    this.envelopeFallback = fallback;
  }

  async ensureKeys(): Promise<PqcKeys> {
    const stored = await this.keyStore.load();
    if (
      stored &&
      hasText(stored.kemPublicKey) &&
      hasText(stored.kemSecretKey) &&
      hasText(stored.sigPublicKey) &&
      hasText(stored.sigSecretKey)
    ) {
      return stored;
    }
    // Two first uses at the same moment share one creation instead of racing two pairs.
    if (!this.keyCreation) {
      this.keyCreation = this.createKeys().finally(() => {
        this.keyCreation = null;
      });
    }
    return this.keyCreation;
  }

  private async createKeys(): Promise<PqcKeys> {
    const kemSeed = randomBytes(64);
    const sigSeed = randomBytes(32);
    const kem = ml_kem768.keygen(kemSeed);
    const sig = ml_dsa65.keygen(sigSeed);
    const keys: PqcKeys = {
      kemAlgorithm: 'ML-KEM-768',
      kemPublicKey: bytesToBase64(kem.publicKey),
      kemSecretKey: bytesToBase64(kem.secretKey),
      sigAlgorithm: 'ML-DSA-65',
      sigPublicKey: bytesToBase64(sig.publicKey),
      sigSecretKey: bytesToBase64(sig.secretKey),
      createdAt: new Date().toISOString(),
    };
    for (const bytes of [kemSeed, sigSeed, kem.secretKey, sig.secretKey]) bytes.fill(0);
    await this.keyStore.save(keys);
    return keys;
  }

  async generateDeviceIdentity(): Promise<{ publicKemKey: string; publicSigningKey: string }> {
    const keys = await this.ensureKeys();
    return { publicKemKey: keys.kemPublicKey, publicSigningKey: keys.sigPublicKey };
  }

  /** ML-DSA-65, pure, empty context, deterministic (all-zero signing randomness). */
  async signNodeChallenge(text: string): Promise<string> {
    const keys = await this.ensureKeys();
    return withSecretKey(keys.sigSecretKey, (secretKey) =>
      bytesToBase64(ml_dsa65.sign(utf8.encode(text), secretKey, { extraEntropy: false })),
    );
  }

  async encryptMeshPayload(
    senderNodeId: string,
    recipientNodeId: string,
    recipientKemPublicKey: string,
    plainText: string,
  ): Promise<MeshPayload> {
    const keys = await this.ensureKeys();
    const contentNonce = randomBytes(NONCE_BYTES);
    const { ciphertext, forRecipient, forSender } = await withContentKey(async (contentKey) => ({
      ciphertext: await sealText(contentKey, contentNonce, plainText),
      forRecipient: wrapKey(base64ToBytes(recipientKemPublicKey), contentKey, MESH_LABEL),
      forSender: wrapKey(base64ToBytes(keys.kemPublicKey), contentKey, MESH_LABEL),
    }));
    const signature = await this.signNodeChallenge(`VL-MESH:${senderNodeId}:${recipientNodeId}:${ciphertext}`);
    return {
      kem_algorithm: KEM_ALGORITHM,
      kem_ciphertext: forRecipient.kem_ciphertext,
      wrap_nonce: forRecipient.wrap_nonce,
      wrapped_key: forRecipient.wrapped,
      content_nonce: bytesToBase64(contentNonce),
      ciphertext,
      sender_kem_ciphertext: forSender.kem_ciphertext,
      sender_wrap_nonce: forSender.wrap_nonce,
      sender_wrapped_key: forSender.wrapped,
      signature,
    };
  }

  async decryptMeshMessage(message: MeshMessageInput, myNodeId: string): Promise<string> {
    return this.withMessageKeys((keys) => keys.decryptMeshMessage(message, myNodeId));
  }

  async encryptGroupMeshPayload(
    groupId: string,
    senderNodeId: string,
    members: readonly KemMember[],
    plainText: string,
  ): Promise<GroupMeshPayload> {
    const keys = await this.ensureKeys();
    const contentNonce = randomBytes(NONCE_BYTES);
    const { ciphertext, recipients } = await withContentKey(async (contentKey) => ({
      ciphertext: await sealText(contentKey, contentNonce, plainText),
      recipients: recipientList(senderNodeId, keys.kemPublicKey, members).map(({ node_id, key }): GroupRecipientKey => {
        const w = wrapKey(base64ToBytes(key), contentKey, MESH_LABEL);
        return {
          node_id,
          kem_algorithm: KEM_ALGORITHM,
          kem_ciphertext: w.kem_ciphertext,
          wrap_nonce: w.wrap_nonce,
          wrapped_key: w.wrapped,
        };
      }),
    }));
    const signature = await this.signNodeChallenge(`VL-GROUP-MESH:${groupId}:${senderNodeId}:${ciphertext}`);
    return {
      kem_algorithm: KEM_ALGORITHM,
      content_nonce: bytesToBase64(contentNonce),
      ciphertext,
      recipients,
      signature,
    };
  }

  async decryptGroupMeshMessage(message: GroupMessageInput, myNodeId: string): Promise<string> {
    groupKeyFields(message, myNodeId);
    return this.withMessageKeys((keys) => keys.decryptGroupMeshMessage(message, myNodeId));
  }

  /** Reads the key record once and decodes the decapsulation key for several decryptions. */
  async openMessageKeys(): Promise<MessageKeys> {
    const keys = await this.ensureKeys();
    const secretKey = base64ToBytes(keys.kemSecretKey);
    const runKey = new RunKey(secretKey);
    this.openSecretKeys.add(runKey);
    const held = () => {
      if (!this.openSecretKeys.has(runKey)) throw new MessageKeysWiped();
      return runKey;
    };
    const remote = this.workers?.open(secretKey) ?? null;
    const open = async (input: MessageContentInput) => {
      if (!remote) return openMessageContent(held, input);
      held();
      return remote.open(input);
    };
    const decryptMany = remote && (async (messages: readonly MessageToOpen[], myNodeId: string): Promise<Array<string | Error>> => {
      held();
      // The key fields are picked here: a message without them fails before any worker sees it.
      const inputs = messages.map((m): MessageContentInput | Error => {
        try {
          return m.group ? messageContentInput(m.message, myNodeId, true) : messageContentInput(m.message, myNodeId, false);
        } catch (err) {
          return err instanceof Error ? err : new Error(String(err));
        }
      });
      const opened = await remote.openMany(inputs.filter((x): x is MessageContentInput => !(x instanceof Error)));
      let next = 0;
      return inputs.map((x) => (x instanceof Error ? x : opened[next++]));
    });
    return {
      decryptMeshMessage: async (message, myNodeId) => open(messageContentInput(message, myNodeId, false)),
      decryptGroupMeshMessage: async (message, myNodeId) => open(messageContentInput(message, myNodeId, true)),
      ...(decryptMany ? { decryptMany } : {}),
      close: () => {
        remote?.close();
        if (this.openSecretKeys.delete(runKey)) runKey.wipe();
      },
    };
  }

  /**
   * An envelope downloaded by a crypto worker, so that a large document is opened there
   * (`decryptEnvelope`); null without workers.
   */
  fetchEnvelope(request: DownloadRequest, signal?: AbortSignal): Promise<FetchedEnvelope> | null {
    return this.workers?.fetchEnvelope(request, signal) ?? null;
  }

  /** Runs later decryption passes and document openings on these workers (the page's thread stays the fallback). */
  useWorkers(workers: MessageWorkers | undefined): void {
    this.workers = workers;
  }

  private async withMessageKeys<T>(use: (keys: MessageKeys) => Promise<T>): Promise<T> {
    const keys = await this.openMessageKeys();
    try {
      return await use(keys);
    } finally {
      keys.close();
    }
  }

  async createVoiceCallOffer(
    callerNodeId: string,
    calleeNodeId: string,
    calleeKemPublicKey: string,
  ): Promise<CreatedCallOffer> {
    const keys = await this.ensureKeys();
    return this.withNewCallKey(async (sessionKey) => {
      const forCallee = wrapKey(base64ToBytes(calleeKemPublicKey), sessionKey, CALL_LABEL);
      const forCaller = wrapKey(base64ToBytes(keys.kemPublicKey), sessionKey, CALL_LABEL);
      const offerSignature = await this.signNodeChallenge(
        `VL-CALL-OFFER:${callerNodeId}:${calleeNodeId}:${forCallee.kem_ciphertext}`,
      );
      return {
        kem_algorithm: KEM_ALGORITHM,
        kem_ciphertext: forCallee.kem_ciphertext,
        wrap_nonce: forCallee.wrap_nonce,
        wrapped_key: forCallee.wrapped,
        caller_kem_ciphertext: forCaller.kem_ciphertext,
        caller_wrap_nonce: forCaller.wrap_nonce,
        caller_wrapped_key: forCaller.wrapped,
        offer_signature: offerSignature,
        sessionKey,
        fingerprint: callFingerprint(sessionKey),
      };
    });
  }

  async createGroupVoiceCallOffer(
    groupId: string,
    callerNodeId: string,
    members: readonly KemMember[],
  ): Promise<CreatedCallOffer> {
    const keys = await this.ensureKeys();
    return this.withNewCallKey(async (sessionKey) => {
      const recipients = recipientList(callerNodeId, keys.kemPublicKey, members).map(({ node_id, key }): CallRecipientKey => {
        const w = wrapKey(base64ToBytes(key), sessionKey, CALL_LABEL);
        return {
          node_id,
          recipient_node_id: node_id,
          kem_algorithm: KEM_ALGORITHM,
          kem_ciphertext: w.kem_ciphertext,
          wrap_nonce: w.wrap_nonce,
          wrapped_key: w.wrapped,
        };
      });
      const own = recipients.find((r) => r.node_id === callerNodeId) ?? recipients[0];
      const offerSignature = await this.signNodeChallenge(`VL-GROUP-CALL-OFFER:${groupId}:${callerNodeId}`);
      return {
        kem_algorithm: KEM_ALGORITHM,
        kem_ciphertext: own?.kem_ciphertext ?? '',
        wrap_nonce: own?.wrap_nonce ?? '',
        wrapped_key: own?.wrapped_key ?? '',
        caller_kem_ciphertext: own?.kem_ciphertext ?? '',
        caller_wrap_nonce: own?.wrap_nonce ?? '',
        caller_wrapped_key: own?.wrapped_key ?? '',
        recipients,
        offer_signature: offerSignature,
        sessionKey,
        fingerprint: callFingerprint(sessionKey),
      };
    });
  }

  async deriveVoiceCallSessionKey(call: CallKeyRecord, myNodeId: string): Promise<CallSessionKey> {
    let fields: { kem_ciphertext?: string | null; wrap_nonce?: string | null; wrapped_key?: string | null };
    if (Array.isArray(call.recipients) && call.recipients.length > 0) {
      const entry = call.recipients.find((r) => r && (r.node_id === myNodeId || r.recipient_node_id === myNodeId));
      if (!entry) throw new Error(NO_GROUP_CALL_KEY);
      fields = entry;
    } else if (call.caller_node_id === myNodeId) {
      fields = {
        kem_ciphertext: call.caller_kem_ciphertext,
        wrap_nonce: call.caller_wrap_nonce,
        wrapped_key: call.caller_wrapped_key,
      };
    } else {
      fields = call;
    }
    const keys = await this.ensureKeys();
    const sessionKey = withSecretKey(keys.kemSecretKey, (secretKey) =>
      unwrapKey(secretKey, fields.kem_ciphertext, fields.wrap_nonce, fields.wrapped_key, CALL_LABEL),
    );
    this.activeCallKeys.push(sessionKey);
    try {
      checkCallKey(sessionKey);
    } catch (err) {
      this.releaseCallKey(sessionKey);
      throw err;
    }
    return { sessionKey, fingerprint: callFingerprint(sessionKey) };
  }

  /** Runs `build` with a fresh call key, registered for the full wipe; a failure wipes it. */
  private async withNewCallKey<T>(build: (sessionKey: Uint8Array) => Promise<T>): Promise<T> {
    const sessionKey = randomBytes(KEY_BYTES);
    this.activeCallKeys.push(sessionKey);
    try {
      return await build(sessionKey);
    } catch (err) {
      this.releaseCallKey(sessionKey);
      throw err;
    }
  }

  /** Zero-fills a call key whose call is over and forgets it. */
  releaseCallKey(sessionKey: Uint8Array | null | undefined): void {
    if (!sessionKey) return;
    wipe(sessionKey);
    const at = this.activeCallKeys.indexOf(sessionKey);
    if (at >= 0) this.activeCallKeys.splice(at, 1);
  }

  signVoiceCallAnswer(callId: string, myNodeId: string): Promise<string> {
    return this.signNodeChallenge(`VL-CALL-ANSWER:${callId}:${myNodeId}`);
  }

  encryptVoiceCallFrame(sessionKey: Uint8Array, pcmBase64: string): CallFrame {
    const pcm = base64ToBytes(pcmBase64);
    try {
      checkCallKey(sessionKey);
      const nonce = randomBytes(NONCE_BYTES);
      return { nonce: bytesToBase64(nonce), ciphertext: bytesToBase64(aeadSeal(sessionKey, nonce, pcm)) };
    } finally {
      pcm.fill(0);
    }
  }

  decryptVoiceCallFrame(sessionKey: Uint8Array, nonce: string, ciphertext: string): Uint8Array {
    checkCallKey(sessionKey);
    return aeadOpen(sessionKey, base64ToBytes(nonce), base64ToBytes(ciphertext));
  }

  /**
   * The fields come from a decrypted record of a peer: a value that is not text counts as absent.
   * A large file (attachments go up to 200 MB) is decoded, hashed and put in memory in steps.
   */
  async openVelparcelAttachment(base64: unknown, filename: unknown, mimeType?: unknown): Promise<DecryptedFile> {
    const name = sanitizeFilename(filename);
    const bytes = await decodeBase64Text(textOrNull(base64));
    return this.registerFile(bytes, name, sniffMimeType(bytes, textOrNull(mimeType), name));
  }

  private async registerFile(bytes: Uint8Array, filename: string, mimeType: string, knownHash?: string): Promise<DecryptedFile> {
    try {
      const hash = knownHash ?? bytesToHex(await bulkSha256(bytes, sha256));
      const blobUrl = URL.createObjectURL(await blobInParts(bytes, objectType(mimeType)));
      step('in-memory');
      this.activeBlobUrls.push(blobUrl);
      this.activeBuffers.push(bytes);
      return { blobUrl, bytes, sha256: hash, filename, mimeType, size: bytes.length };
    } catch (err) {
      wipe(bytes);
      throw err;
    }
  }

  /**
   * The full wipe (vault lock, logout, forgetting the node): decrypted files, call keys and the
   * decryption keys of passes still running.
   */
  clearMemoryCache(): void {
    this.clearDecryptedFiles();
    for (const key of this.activeCallKeys.splice(0)) wipe(key);
    for (const key of this.openSecretKeys) key.wipe();
    this.openSecretKeys.clear();
    this.workers?.wipe();
  }

  /** Wipes one opened file now (bytes zero-filled, object URL revoked), ahead of the next wipe. */
  releaseFile(file: DecryptedFile): void {
    const buffer = this.activeBuffers.indexOf(file.bytes);
    if (buffer >= 0) this.activeBuffers.splice(buffer, 1);
    wipe(file.bytes);
    const url = this.activeBlobUrls.indexOf(file.blobUrl);
    if (url >= 0) this.activeBlobUrls.splice(url, 1);
    try {
      URL.revokeObjectURL(file.blobUrl);
    } catch {
      // Already gone.
    }
  }

  /** Wipes opened files and attachments (bytes zero-filled, object URLs revoked); call keys stay. */
  clearDecryptedFiles(): void {
    for (const buffer of this.activeBuffers.splice(0)) wipe(buffer);
    for (const url of this.activeBlobUrls.splice(0)) {
      try {
        URL.revokeObjectURL(url);
      } catch {
        // Already gone.
      }
    }
  }

  // ---- document envelopes ----------------------------------------------------------------------

  tryUnwrapDataKeyFromBlock(block: EnvelopeKeyBlock | null | undefined, kemSecretKey: Uint8Array): Uint8Array | null {
    if (!block || !block.kem_ciphertext || !block.wrap_nonce || !block.wrapped_data_key) return null;
    try {
      return unwrapKey(kemSecretKey, block.kem_ciphertext, block.wrap_nonce, block.wrapped_data_key, ENVELOPE_LABEL, DATA_KEY_BYTES);
    } catch {
      return null;
    }
  }

  unwrapEnvelopeDataKey(envelope: DocumentEnvelope, kemSecretKey: Uint8Array): Uint8Array | null {
    if (Array.isArray(envelope.recipients)) {
      for (const block of envelope.recipients) {
        const key = this.tryUnwrapDataKeyFromBlock(block, kemSecretKey);
        if (key) return key;
      }
    }
    return this.tryUnwrapDataKeyFromBlock(envelope.key_encapsulation, kemSecretKey);
  }

  async wrapDocumentKeyForRecipient(envelope: DocumentEnvelope, recipientKemPublicKey: string): Promise<SharedKeyBlock> {
    // Sharing needs only the key blocks: a content a crypto worker keeps is dropped there.
    const held = envelope.content_encryption?.ciphertext;
    if (isHeldContent(held)) held.release();
    const dataKey = await this.unwrapWithOwnKey(envelope);
    if (!dataKey) throw new Error(ENVELOPE_KEY_UNAVAILABLE);
    try {
      const w = wrapKey(base64ToBytes(recipientKemPublicKey), dataKey, ENVELOPE_LABEL, DATA_KEY_BYTES);
      return {
        kem_algorithm: KEM_ALGORITHM,
        kem_ciphertext: w.kem_ciphertext,
        wrapped_data_key: w.wrapped,
        wrap_nonce: w.wrap_nonce,
      };
    } finally {
      dataKey.fill(0);
    }
  }

  async decryptEnvelope(envelope: DocumentEnvelope, documentId: string | number): Promise<DecryptedFile> {
    const keyBlock = envelope.key_encapsulation ?? {};
    const content = envelope.content_encryption ?? {};
    const metadata = envelope.metadata ?? {};

    // Large contents are opened by a crypto worker that kept them from the download, or else
    // decoded in slices and opened by the web view's AES-GCM, so the page keeps running.
    let bytes: Uint8Array;
    let hash: string | null = null;
    const held = isHeldContent(content.ciphertext) ? content.ciphertext : null;
    try {
      step('start');
      const dataKey = await this.unwrapWithOwnKey(envelope);
      step('unwrapped');
      if (dataKey && held) {
        // The worker that keeps the content opens it; it zero-fills its copy of the key.
        try {
          ({ bytes, sha256: hash } = await held.open(dataKey.slice(), textOrNull(content.nonce)));
        } finally {
          dataKey.fill(0);
        }
      } else if (dataKey) {
        try {
          const sealed = content.ciphertext instanceof Uint8Array ? content.ciphertext : textOrNull(content.ciphertext);
          bytes = await openEnvelopeContent(dataKey, textOrNull(content.nonce), sealed);
        } finally {
          dataKey.fill(0);
        }
      } else if (keyBlock.recipient_key_origin !== 'agent-local') {
        if (!this.envelopeFallback) throw new Error(ENVELOPE_FALLBACK_MISSING);
        const reply = await this.envelopeFallback(await withTextContent(envelope));
        if (typeof reply?.text !== 'string') throw new Error(ENVELOPE_FALLBACK_EMPTY);
        bytes = await decodeBase64Text(reply.text);
      } else {
        throw new Error(ENVELOPE_NOT_AUTHORISED);
      }
    } finally {
      held?.release();
    }

    const expected = metadata.original_sha256;
    hash ??= bytesToHex(await bulkSha256(bytes, sha256));
    step('hashed');
    if (expected !== undefined && expected !== null && expected !== hash) {
      bytes.fill(0);
      throw new Error(ENVELOPE_HASH_MISMATCH);
    }
    const filename = sanitizeFilename(textOrNull(metadata.filename) || `document_${documentId}.pdf`);
    return this.registerFile(bytes, filename, sniffMimeType(bytes, textOrNull(metadata.content_type), filename), hash);
  }

  decryptDocument(envelope: DocumentEnvelope, documentId: string | number): Promise<DecryptedFile> {
    return this.decryptEnvelope(envelope, documentId);
  }

  private async unwrapWithOwnKey(envelope: DocumentEnvelope): Promise<Uint8Array | null> {
    const keys = await this.ensureKeys();
    return withSecretKey(keys.kemSecretKey, (secretKey) => this.unwrapEnvelopeDataKey(envelope, secretKey));
  }
}

/** The page's one crypto service. */
export const pqcCrypto = new PqcCryptoService();
