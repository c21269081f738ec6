// Peers, 1:1 and group messages (texts, attachments, voice messages), groups and dictation.

import { bytesToBase64 } from '../bytes/base64';
import { sanitizeFilename } from '../shown';
import {
  pqcCrypto,
  type GroupMeshPayload,
  type MeshPayload,
  type VelparcelContent,
  type VoiceContent,
} from '../crypto/pqcCrypto';
import type { Scope } from '../sender/scope';
import { ApiClient, apiPath, transferTimeoutMs } from './client';
import { listField } from './contacts';
import { ATTACHMENT_MESSAGE_REPLY_BYTES, messagePageReplyBytes } from './replyLimits';
import { cleanFileName, listWithCleanNames, withCleanNames } from './shownNames';

export interface MeshPeer {
  node_id: string;
  name?: string;
  kem_public_key?: string;
  owner_email?: string;
  owner_name?: string;
  owner_nickname?: string;
  os_name?: string;
  node_type?: string;
  runtime_status?: string;
  trust_status?: string;
  unread_count?: number;
  last_message_at?: string;
  last_message_type?: string;
  last_seen_at?: string;
  tunnel_ip?: string;
}

export interface GroupMember {
  node_id: string;
  name?: string;
  kem_public_key?: string;
  owner_email?: string;
  runtime_status?: string;
}

export interface MeshGroup {
  id: string;
  name: string;
  creator_node_id: string;
  members: GroupMember[];
  unread_count?: number;
  last_message_at?: string;
}

/** Clear metadata of an attachment or a voice message. */
export interface AttachmentMetadata {
  filename: string;
  mime_type: string;
  size: number;
  is_voice?: boolean;
  duration_sec?: number;
  waveform?: number[];
}

export interface MeshMessage extends Partial<MeshPayload> {
  id: string;
  sender_node_id: string;
  sender_node_name?: string;
  created_at: string;
  message_type: string;
  metadata?: (Partial<AttachmentMetadata> & { edited?: boolean }) | null;
  group_id?: string | null;
  recipients?: GroupMeshPayload['recipients'];
}

export interface MessagePage {
  messages: MeshMessage[];
  hasMore: boolean;
}

export interface MessagePageOptions {
  /** Page size; 10 when not given. */
  limit?: number;
  /** Only messages older than this time (the oldest `created_at` held). */
  before?: string;
}

/** A finished voice recording as the recorder bar hands it over. */
export interface VoiceRecordingInput {
  bytes: Uint8Array;
  mimeType: string;
  durationSec: number;
  waveform: number[];
}

/** The node to which a 1:1 message is encrypted. */
export type MessageTarget = Pick<MeshPeer, 'node_id' | 'kem_public_key'>;
/** The group for which a group message is encrypted. */
export type GroupTarget = Pick<MeshGroup, 'id' | 'members'>;

export const DEFAULT_PAGE_SIZE = 10;

// ---- names as the screens show them --------------------------------------------------------------

const PEER_NAMES = ['name', 'owner_name', 'owner_nickname', 'owner_email'];
const MEMBER_NAMES = ['name', 'owner_email'];

/** A message with its sender's node name and its attachment's clear file name cleaned. */
function cleanMessage(message: MeshMessage): MeshMessage {
  if (!message || typeof message !== 'object') return message;
  const clean = withCleanNames(message, ['sender_node_name']);
  return message.metadata ? { ...clean, metadata: withCleanNames(message.metadata, ['filename'], cleanFileName) } : clean;
}

function cleanGroup(group: MeshGroup): MeshGroup {
  if (!group || typeof group !== 'object') return group;
  const clean = withCleanNames(group, ['name']);
  return Array.isArray(group.members) ? { ...clean, members: listWithCleanNames(group.members, MEMBER_NAMES) } : clean;
}

// ---- peers and 1:1 messages ---------------------------------------------------------------------

export async function listPeers(myNodeId?: string | null): Promise<MeshPeer[]> {
  const { data } = await ApiClient.get('/api/mesh/peers', { params: { my_node_id: myNodeId || undefined } });
  return listWithCleanNames(listField<MeshPeer>(data, 'peers'), PEER_NAMES);
}

function messagePage(data: unknown, limit: number): MessagePage {
  const messages = listField<MeshMessage>(data, 'messages').map(cleanMessage);
  const stated = (data as { has_more?: unknown } | null)?.has_more;
  return { messages, hasMore: typeof stated === 'boolean' ? stated : messages.length >= limit };
}

function pageParams(nodeId: string, options: MessagePageOptions, peerNodeId?: string) {
  const limit = options.limit ?? DEFAULT_PAGE_SIZE;
  const params = { node_id: nodeId, peer_node_id: peerNodeId, omit_parcel_ciphertext: true, limit, before: options.before };
  return { limit, params };
}

export async function listMessages(
  nodeId: string,
  peerNodeId: string,
  options: MessagePageOptions = {},
): Promise<MessagePage> {
  const { limit, params } = pageParams(nodeId, options, peerNodeId);
  const { data } = await ApiClient.get('/api/mesh/messages', { params, maxContentLength: messagePageReplyBytes(limit) });
  return messagePage(data, limit);
}

export async function getMessage(messageId: string, nodeId: string, within?: Scope): Promise<MeshMessage> {
  const { data } = await ApiClient.get(apiPath`/api/mesh/messages/${messageId}`, {
    params: { node_id: nodeId },
    maxContentLength: ATTACHMENT_MESSAGE_REPLY_BYTES,
    scope: within,
  });
  return cleanMessage(data?.message);
}

function encryptFor(senderNodeId: string, peer: MessageTarget, text: string): Promise<MeshPayload> {
  return pqcCrypto.encryptMeshPayload(senderNodeId, peer.node_id, peer.kem_public_key ?? '', text);
}

async function postMessage(path: string, body: Record<string, unknown>, within: Scope | undefined, timeout?: number): Promise<MeshMessage> {
  const { data } = await ApiClient.post(path, body, { ...(timeout ? { timeout } : {}), scope: within });
  return cleanMessage(data?.message);
}

export async function sendChatMessage(senderNodeId: string, peer: MessageTarget, text: string, within?: Scope): Promise<MeshMessage> {
  const payload = await encryptFor(senderNodeId, peer, text);
  return postMessage('/api/mesh/send', {
    sender_node_id: senderNodeId,
    recipient_node_id: peer.node_id,
    message_type: 'chat',
    ...payload,
  }, within);
}

export async function editChatMessage(
  messageId: string,
  senderNodeId: string,
  peer: MessageTarget,
  text: string,
  within?: Scope,
): Promise<MeshMessage> {
  const payload = await encryptFor(senderNodeId, peer, text);
  const { data } = await ApiClient.put(
    apiPath`/api/mesh/messages/${messageId}`,
    { node_id: senderNodeId, sender_node_id: senderNodeId, ...payload },
    { scope: within },
  );
  return cleanMessage(data?.message);
}

export async function deleteMessage(messageId: string, nodeId: string, within?: Scope): Promise<void> {
  await ApiClient.delete(apiPath`/api/mesh/messages/${messageId}`, { params: { node_id: nodeId }, scope: within });
}

// ---- attachments and voice messages --------------------------------------------------------------

interface Parcel {
  text: string;
  metadata: AttachmentMetadata;
}

async function attachmentParcel(file: File): Promise<Parcel> {
  const filename = sanitizeFilename(file.name);
  const mimeType = file.type || 'application/octet-stream';
  const size = file.size;
  const bytes = new Uint8Array(await file.arrayBuffer());
  const content: VelparcelContent = { filename, mimeType, size, base64: bytesToBase64(bytes) };
  return { text: JSON.stringify(content), metadata: { filename, mime_type: mimeType, size } };
}

/** The file name of a voice message: "Messaggio Vocale (m:ss)." and the extension of its type. */
export function voiceMessageFilename(durationSec: number, mimeType: string): string {
  const ext = mimeType.includes('mp4') ? 'm4a' : mimeType.includes('wav') ? 'wav' : 'webm';
  const total = Math.max(0, Math.floor(durationSec));
  const seconds = String(total % 60).padStart(2, '0');
  return `Messaggio Vocale (${Math.floor(total / 60)}:${seconds}).${ext}`;
}

function voiceParcel(recording: VoiceRecordingInput): Parcel {
  const filename = voiceMessageFilename(recording.durationSec, recording.mimeType);
  const size = recording.bytes.length;
  const content: VoiceContent = {
    isVoice: true,
    filename,
    mimeType: recording.mimeType,
    size,
    durationSec: recording.durationSec,
    waveform: recording.waveform,
    base64: bytesToBase64(recording.bytes),
  };
  return {
    text: JSON.stringify(content),
    metadata: {
      filename,
      mime_type: recording.mimeType,
      size,
      is_voice: true,
      duration_sec: recording.durationSec,
      waveform: recording.waveform,
    },
  };
}

/** Encrypts a voice message, then zero-fills its audio before anything is sent. */
async function sealVoice<P>(recording: VoiceRecordingInput, encrypt: (text: string) => Promise<P>) {
  const parcel = voiceParcel(recording);
  const payload = await encrypt(parcel.text);
  try {
    recording.bytes.fill(0);
  } catch {
    // A buffer that cannot be wiped does not stop the send.
  }
  return { metadata: parcel.metadata, payload };
}

/** Time limit of a send that carries a file inside its ciphertext. */
function parcelTimeout(payload: { ciphertext: string }): number {
  return transferTimeoutMs(payload.ciphertext.length);
}

export async function sendVelparcelFile(senderNodeId: string, peer: MessageTarget, file: File, within?: Scope): Promise<MeshMessage> {
  const parcel = await attachmentParcel(file);
  const payload = await encryptFor(senderNodeId, peer, parcel.text);
  return postMessage(
    '/api/mesh/send',
    {
      sender_node_id: senderNodeId,
      recipient_node_id: peer.node_id,
      message_type: 'velparcel',
      metadata: parcel.metadata,
      ...payload,
    },
    within,
    parcelTimeout(payload),
  );
}

export async function sendVoiceMessage(
  senderNodeId: string,
  peer: MessageTarget,
  recording: VoiceRecordingInput,
  within?: Scope,
): Promise<MeshMessage> {
  const { metadata, payload } = await sealVoice(recording, (text) => encryptFor(senderNodeId, peer, text));
  return postMessage(
    '/api/mesh/send',
    { sender_node_id: senderNodeId, recipient_node_id: peer.node_id, message_type: 'velparcel', metadata, ...payload },
    within,
    parcelTimeout(payload),
  );
}

// ---- groups and group messages -------------------------------------------------------------------

export async function listGroups(nodeId: string): Promise<MeshGroup[]> {
  const { data } = await ApiClient.get('/api/mesh/groups', { params: { node_id: nodeId } });
  return listField<MeshGroup>(data, 'groups').map(cleanGroup);
}

export async function createGroup(name: string, creatorNodeId: string, memberNodeIds: string[], within?: Scope): Promise<MeshGroup> {
  const { data } = await ApiClient.post(
    '/api/mesh/groups',
    { name: name.trim(), creator_node_id: creatorNodeId, member_node_ids: memberNodeIds },
    { scope: within },
  );
  return cleanGroup(data?.group);
}

/** Deletes the group (its creator) or leaves it (a member): the core tells the two apart. */
export async function deleteOrLeaveGroup(groupId: string, nodeId: string, within?: Scope): Promise<unknown> {
  const { data } = await ApiClient.delete(apiPath`/api/mesh/groups/${groupId}`, { params: { node_id: nodeId }, scope: within });
  return data;
}

export async function listGroupMessages(
  groupId: string,
  nodeId: string,
  options: MessagePageOptions = {},
): Promise<MessagePage> {
  const { limit, params } = pageParams(nodeId, options);
  const { data } = await ApiClient.get(apiPath`/api/mesh/groups/${groupId}/messages`, {
    params,
    maxContentLength: messagePageReplyBytes(limit),
  });
  return messagePage(data, limit);
}

export async function getGroupMessage(groupId: string, messageId: string, nodeId: string, within?: Scope): Promise<MeshMessage> {
  const { data } = await ApiClient.get(apiPath`/api/mesh/groups/${groupId}/messages/${messageId}`, {
    params: { node_id: nodeId },
    maxContentLength: ATTACHMENT_MESSAGE_REPLY_BYTES,
    scope: within,
  });
  return cleanMessage(data?.message);
}

function encryptForGroup(group: GroupTarget, senderNodeId: string, text: string): Promise<GroupMeshPayload> {
  return pqcCrypto.encryptGroupMeshPayload(group.id, senderNodeId, group.members ?? [], text);
}

export async function sendGroupChatMessage(group: GroupTarget, senderNodeId: string, text: string, within?: Scope): Promise<MeshMessage> {
  const payload = await encryptForGroup(group, senderNodeId, text);
  return postMessage(apiPath`/api/mesh/groups/${group.id}/send`, {
    sender_node_id: senderNodeId,
    message_type: 'chat',
    ...payload,
  }, within);
}

export async function editGroupChatMessage(
  group: GroupTarget,
  messageId: string,
  senderNodeId: string,
  text: string,
  within?: Scope,
): Promise<MeshMessage> {
  const payload = await encryptForGroup(group, senderNodeId, text);
  const { data } = await ApiClient.put(
    apiPath`/api/mesh/groups/${group.id}/messages/${messageId}`,
    { node_id: senderNodeId, sender_node_id: senderNodeId, ...payload },
    { scope: within },
  );
  return cleanMessage(data?.message);
}

export async function deleteGroupMessage(groupId: string, messageId: string, nodeId: string, within?: Scope): Promise<void> {
  await ApiClient.delete(apiPath`/api/mesh/groups/${groupId}/messages/${messageId}`, { params: { node_id: nodeId }, scope: within });
}

export async function sendGroupVelparcelFile(group: GroupTarget, senderNodeId: string, file: File, within?: Scope): Promise<MeshMessage> {
  const parcel = await attachmentParcel(file);
  const payload = await encryptForGroup(group, senderNodeId, parcel.text);
  return postMessage(
    apiPath`/api/mesh/groups/${group.id}/send`,
    { sender_node_id: senderNodeId, message_type: 'velparcel', metadata: parcel.metadata, ...payload },
    within,
    parcelTimeout(payload),
  );
}

export async function sendGroupVoiceMessage(
  group: GroupTarget,
  senderNodeId: string,
  recording: VoiceRecordingInput,
  within?: Scope,
): Promise<MeshMessage> {
  const { metadata, payload } = await sealVoice(recording, (text) => encryptForGroup(group, senderNodeId, text));
  return postMessage(
    apiPath`/api/mesh/groups/${group.id}/send`,
    { sender_node_id: senderNodeId, message_type: 'velparcel', metadata, ...payload },
    within,
    parcelTimeout(payload),
  );
}

// ---- dictation ------------------------------------------------------------------------------------

/** Asks the core to turn a recording into text; a blank or missing text gives the empty text. */
export async function dictateAudio(audioBase64: string, language = 'it-IT', within?: Scope): Promise<string> {
  const { data } = await ApiClient.post('/api/mesh/dictate', { audio_base64: audioBase64, language }, { scope: within });
  return typeof data?.text === 'string' ? data.text.trim() : '';
}
