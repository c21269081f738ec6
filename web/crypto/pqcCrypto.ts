// All cryptography of the page: this node's ML-KEM-768 and ML-DSA-65 key pairs, the message,
// call and document-envelope formats exchanged with other nodes, and the wipe of decrypted
// material. The service here is composed of a key ring (pqcKeys), a holder of what is decrypted
// (heldSecrets) and one part per format built from those two (pqcMessages, pqcCalls,
// pqcEnvelopes); the page uses them all through this one object.

import type { PqcKeys } from '../bridge/nativeBridge';
import type { FetchedEnvelope, FileObject, PlainRequest } from '../opening';
import type { CryptoWorkers } from './cryptoWorkers';
import { tryUnwrapDataKeyFromBlock, unwrapEnvelopeDataKey, type DocumentEnvelope, type SharedKeyBlock } from './envelopeFormat';
import { HeldSecrets, type DecryptedFile } from './heldSecrets';
import {
  decryptVoiceCallFrame,
  encryptVoiceCallFrame,
  PqcCalls,
  type CallKeyRecord,
  type CallSessionKey,
  type CreatedCallOffer,
} from './pqcCalls';
import { PqcEnvelopes, type EnvelopeDecryptFallback } from './pqcEnvelopes';
import { PqcKeyRing, type KeyRecordStore } from './pqcKeys';
import {
  PqcMessages,
  type GroupMeshPayload,
  type GroupMessageInput,
  type MeshMessageInput,
  type MeshPayload,
  type MessageKeys,
} from './pqcMessages';
import type { KemMember } from './pqcPrimitives';

export {
  KEM_ALGORITHM,
  MESH_LABEL,
  CALL_LABEL,
  ENVELOPE_LABEL,
  deriveKey,
  deriveKeyAsync,
  KEY_BYTES,
  NONCE_BYTES,
  aeadSeal,
  aeadOpen,
  sha256Hex,
} from './pqcPrimitives';
export type { KemMember, KeyFields } from './pqcPrimitives';
export type { KeyRecordStore } from './pqcKeys';
export type { DecryptedFile } from './heldSecrets';
export type { CryptoWorkers, MessageContentInput, WorkerPass } from './cryptoWorkers';
export * from './envelopeFormat';
export * from './pqcMessages';
export * from './pqcCalls';
export * from './pqcEnvelopes';

export interface PqcCryptoOptions {
  keyStore?: KeyRecordStore;
  envelopeFallback?: EnvelopeDecryptFallback;
}

export class PqcCryptoService {
  private readonly ring: PqcKeyRing;
  private readonly secrets = new HeldSecrets();
  private readonly messages: PqcMessages;
  private readonly calls: PqcCalls;
  private readonly envelopes: PqcEnvelopes;
  /** The workers later decryption passes and document openings run on (the page's thread stays the fallback). */
  private workers?: CryptoWorkers;

  constructor(options: PqcCryptoOptions = {}) {
    this.ring = new PqcKeyRing(options.keyStore);
    const workers = () => this.workers;
    this.messages = new PqcMessages(this.ring, this.secrets, workers);
    this.calls = new PqcCalls(this.ring, this.secrets);
    this.envelopes = new PqcEnvelopes(this.ring, this.secrets, workers, options.envelopeFallback);
  }

  // ---- keys ------------------------------------------------------------------------------------

  ensureKeys(): Promise<PqcKeys> {
    return this.ring.ensureKeys();
  }

  generateDeviceIdentity(): Promise<{ publicKemKey: string; publicSigningKey: string }> {
    return this.ring.generateDeviceIdentity();
  }

  signNodeChallenge(text: string): Promise<string> {
    return this.ring.signNodeChallenge(text);
  }

  // ---- messages --------------------------------------------------------------------------------

  encryptMeshPayload(senderNodeId: string, recipientNodeId: string, recipientKemPublicKey: string, plainText: string): Promise<MeshPayload> {
    return this.messages.encryptMeshPayload(senderNodeId, recipientNodeId, recipientKemPublicKey, plainText);
  }

  decryptMeshMessage(message: MeshMessageInput, myNodeId: string): Promise<string> {
    return this.messages.decryptMeshMessage(message, myNodeId);
  }

  encryptGroupMeshPayload(groupId: string, senderNodeId: string, members: readonly KemMember[], plainText: string): Promise<GroupMeshPayload> {
    return this.messages.encryptGroupMeshPayload(groupId, senderNodeId, members, plainText);
  }

  decryptGroupMeshMessage(message: GroupMessageInput, myNodeId: string): Promise<string> {
    return this.messages.decryptGroupMeshMessage(message, myNodeId);
  }

  /** Reads the key record once and decodes the decapsulation key for several decryptions. */
  openMessageKeys(): Promise<MessageKeys> {
    return this.messages.openMessageKeys();
  }

  // ---- calls -----------------------------------------------------------------------------------

  createVoiceCallOffer(callerNodeId: string, calleeNodeId: string, calleeKemPublicKey: string): Promise<CreatedCallOffer> {
    return this.calls.createVoiceCallOffer(callerNodeId, calleeNodeId, calleeKemPublicKey);
  }

  createGroupVoiceCallOffer(groupId: string, callerNodeId: string, members: readonly KemMember[]): Promise<CreatedCallOffer> {
    return this.calls.createGroupVoiceCallOffer(groupId, callerNodeId, members);
  }

  deriveVoiceCallSessionKey(call: CallKeyRecord, myNodeId: string): Promise<CallSessionKey> {
    return this.calls.deriveVoiceCallSessionKey(call, myNodeId);
  }

  signVoiceCallAnswer(callId: string, myNodeId: string): Promise<string> {
    return this.calls.signVoiceCallAnswer(callId, myNodeId);
  }

  // The frame functions touch no key record and no store: the call loop runs them every turn.
  readonly encryptVoiceCallFrame = encryptVoiceCallFrame;
  readonly decryptVoiceCallFrame = decryptVoiceCallFrame;

  /** Zero-fills a call key whose call is over and forgets it. */
  releaseCallKey(sessionKey: Uint8Array | null | undefined): void {
    this.secrets.releaseCallKey(sessionKey);
  }

  // ---- attachments and document envelopes ------------------------------------------------------

  openVelparcelAttachment(base64: unknown, filename: unknown, mimeType?: unknown): Promise<DecryptedFile> {
    return this.envelopes.openVelparcelAttachment(base64, filename, mimeType);
  }

  // With a decapsulation key already decoded (see envelopeFormat.ts).
  readonly tryUnwrapDataKeyFromBlock = tryUnwrapDataKeyFromBlock;
  readonly unwrapEnvelopeDataKey = unwrapEnvelopeDataKey;

  wrapDocumentKeyForRecipient(envelope: DocumentEnvelope, recipientKemPublicKey: string): Promise<SharedKeyBlock> {
    return this.envelopes.wrapDocumentKeyForRecipient(envelope, recipientKemPublicKey);
  }

  decryptEnvelope(envelope: DocumentEnvelope, documentId: string | number): Promise<DecryptedFile> {
    return this.envelopes.decryptEnvelope(envelope, documentId);
  }

  /** Sets the core request used for envelopes that no key of this node opens. */
  setEnvelopeFallback(fallback: EnvelopeDecryptFallback): void {
    this.envelopes.setEnvelopeFallback(fallback);
  }

  /**
   * An envelope downloaded by a crypto worker, so that a large document is opened there
   * (`decryptEnvelope`); null without workers.
   */
  fetchEnvelope(request: PlainRequest, signal?: AbortSignal): Promise<FetchedEnvelope> | null {
    return this.envelopes.fetchEnvelope(request, signal);
  }

  // ---- workers and memory ----------------------------------------------------------------------

  /** Runs later decryption passes and document openings on these workers (the page's thread stays the fallback). */
  useWorkers(workers: CryptoWorkers | undefined): void {
    this.workers = workers;
  }

  /** Gets the workers going ahead of the first pass that may use them (a signed-in session). */
  startWorkers(): void {
    this.workers?.start?.();
  }

  /** Bytes of opened files and attachments, zero-filled at the next wipe of decrypted files. */
  get activeBuffers(): readonly Uint8Array[] {
    return this.secrets.activeBuffers;
  }

  /** The in-memory objects of opened files, revoked at the next wipe of decrypted files. */
  get activeObjects(): ReadonlyMap<Uint8Array, FileObject> {
    return this.secrets.activeObjects;
  }

  /** Call keys of calls not yet over, wiped when the call ends or by the full wipe. */
  get activeCallKeys(): readonly Uint8Array[] {
    return this.secrets.activeCallKeys;
  }

  /**
   * The full wipe (vault lock, logout, forgetting the node): decrypted files, call keys, the
   * decryption keys of passes still running and the keys the workers hold.
   */
  clearMemoryCache(): void {
    this.secrets.wipeAll();
    this.workers?.wipe();
  }

  /** Wipes opened files and attachments (bytes zero-filled, object URLs revoked); call keys stay. */
  clearDecryptedFiles(): void {
    this.secrets.clearDecryptedFiles();
  }

  /** Wipes one opened file now (bytes zero-filled, object URL revoked), ahead of the next wipe. */
  releaseFile(file: DecryptedFile): void {
    this.secrets.releaseFile(file);
  }
}

/** The page's one crypto service. */
export const pqcCrypto = new PqcCryptoService();
