// The message formats: 1:1 messages (a content key wrapped for the recipient and for the sender),
// group messages (one wrapped key per member), their contents and attachments, and the runs of
// decryptions that share one decoded key (held for the full wipe beside the other secrets).

import { bytesToBase64, base64ToBytes } from '../bytes/base64';
import { randomBytes } from './randomBytes';
import type { HeldSecrets } from './heldSecrets';
import type { CryptoWorkers, MessageContentInput } from './cryptoWorkers';
import type { PqcKeyRing } from './pqcKeys';
import { RunKey } from './runKey';
import {
  KEM_ALGORITHM,
  MESH_LABEL,
  NONCE_BYTES,
  openText,
  recipientList,
  sealText,
  unwrapKeyAsync,
  withContentKey,
  wrapKey,
  type KemMember,
  type KeyFields,
} from './pqcPrimitives';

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

export const NO_GROUP_MESSAGE_KEY = 'Nessuna chiave incapsulata per questo nodo nel messaggio di gruppo.';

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

export class PqcMessages {
  constructor(
    private readonly ring: PqcKeyRing,
    private readonly secrets: HeldSecrets,
    /** The workers later decryption passes run on, while there are (see PqcCryptoService.useWorkers). */
    private readonly workers: () => CryptoWorkers | undefined,
  ) {}

  async encryptMeshPayload(
    senderNodeId: string,
    recipientNodeId: string,
    recipientKemPublicKey: string,
    plainText: string,
  ): Promise<MeshPayload> {
    const keys = await this.ring.ensureKeys();
    const contentNonce = randomBytes(NONCE_BYTES);
    const { ciphertext, forRecipient, forSender } = await withContentKey(async (contentKey) => ({
      ciphertext: await sealText(contentKey, contentNonce, plainText),
      forRecipient: wrapKey(base64ToBytes(recipientKemPublicKey), contentKey, MESH_LABEL),
      forSender: wrapKey(base64ToBytes(keys.kemPublicKey), contentKey, MESH_LABEL),
    }));
    const signature = await this.ring.signNodeChallenge(`VL-MESH:${senderNodeId}:${recipientNodeId}:${ciphertext}`);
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
    const keys = await this.ring.ensureKeys();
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
    const signature = await this.ring.signNodeChallenge(`VL-GROUP-MESH:${groupId}:${senderNodeId}:${ciphertext}`);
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
    const keys = await this.ring.ensureKeys();
    const secretKey = base64ToBytes(keys.kemSecretKey);
    const runKey = new RunKey(secretKey);
    this.secrets.liveKeys.add(runKey);
    const held = () => {
      if (!this.secrets.liveKeys.has(runKey)) throw new MessageKeysWiped();
      return runKey;
    };
    const remote = this.workers()?.open(secretKey) ?? null;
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
        if (this.secrets.liveKeys.delete(runKey)) runKey.wipe();
      },
    };
  }

  private async withMessageKeys<T>(use: (keys: MessageKeys) => Promise<T>): Promise<T> {
    const keys = await this.openMessageKeys();
    try {
      return await use(keys);
    } finally {
      keys.close();
    }
  }
}
