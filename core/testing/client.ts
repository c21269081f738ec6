import type { LoggedRequest } from '../src/testControl';
import * as pqc from './crypto';

export type { LoggedRequest };

export interface Reply<T = any> {
  status: number;
  body: T;
  headers: Headers;
}

/** Thin JSON client of the core for tests; never throws on an HTTP status. */
export class CoreHttp {
  constructor(
    readonly baseUrl: string,
    public token?: string,
  ) {}

  async request<T = any>(method: string, path: string, body?: unknown, init: RequestInit = {}): Promise<Reply<T>> {
    const headers: Record<string, string> = { ...(init.headers as Record<string, string>) };
    if (this.token) headers.authorization = `Bearer ${this.token}`;
    let payload: RequestInit['body'];
    if (body instanceof FormData) payload = body;
    else if (body !== undefined) {
      headers['content-type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const res = await fetch(this.baseUrl + path, { ...init, method, headers, body: payload });
    const textBody = await res.text();
    let parsed: any = textBody;
    try {
      parsed = textBody ? JSON.parse(textBody) : null;
    } catch {
      // not JSON
    }
    return { status: res.status, body: parsed, headers: res.headers };
  }

  get = <T = any>(path: string) => this.request<T>('GET', path);
  post = <T = any>(path: string, body?: unknown) => this.request<T>('POST', path, body);
  put = <T = any>(path: string, body?: unknown) => this.request<T>('PUT', path, body);
  patch = <T = any>(path: string, body?: unknown) => this.request<T>('PATCH', path, body);
  del = <T = any>(path: string) => this.request<T>('DELETE', path);

  /** Like request, but fails the test when the status is not 2xx. */
  async ok<T = any>(method: string, path: string, body?: unknown): Promise<T> {
    const r = await this.request<T>(method, path, body);
    if (r.status < 200 || r.status >= 300) {
      throw new Error(`${method} ${path} answered ${r.status}: ${JSON.stringify(r.body)}`);
    }
    return r.body;
  }
}

/**
 * Waits until the core has answered `count` requests that `match` picks after this call, and
 * returns them. A page's polls seen going on show that whatever an earlier poll would have made
 * it do, it has had its turn to do: the event to wait for before saying that it did nothing.
 */
export async function laterRequests(
  core: CoreHttp,
  match: (r: LoggedRequest) => boolean,
  { count = 2, timeoutMs = 60_000 } = {},
): Promise<LoggedRequest[]> {
  const since = Date.now();
  for (;;) {
    const { requests } = await core.ok<{ requests: LoggedRequest[] }>('GET', '/__test/requests');
    const later = requests.filter((r) => Date.parse(r.at) > since && match(r));
    if (later.length >= count) return later;
    if (Date.now() - since > timeoutMs) {
      throw new Error(`timed out after ${timeoutMs} ms: ${later.length} of ${count} requests seen by the core`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

export const q = (params: Record<string, string | number | boolean | undefined>) => {
  const s = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined) s.set(k, String(v));
  return `?${s}`;
};

let counter = 0;

/** The enrolment request a desktop node sends. */
export const enrolRequest = (token: string, keys: pqc.NodeKeys, hostname = 'Velmora-Linux') => ({
  token,
  hostname,
  os_name: 'linux',
  os_version: 'Linux Desktop',
  agent_version: '1.2.0-desktop',
  vl_public_key: keys.sigPublicKey,
  vl_algorithm: 'ML-DSA-65',
  kem_public_key: keys.kemPublicKey,
  kem_algorithm: 'ML-KEM-768',
});

export interface AccountInput {
  email?: string;
  nickname?: string;
  password?: string;
  first_name?: string;
  last_name?: string;
}

/** A signed-in account on the core. */
export class TestUser {
  readonly http: CoreHttp;
  user: any;

  constructor(
    readonly baseUrl: string,
    readonly email: string,
    readonly nickname: string,
    public password: string,
  ) {
    this.http = new CoreHttp(baseUrl);
  }

  static async register(baseUrl: string, input: AccountInput = {}): Promise<TestUser> {
    const n = `${Date.now().toString(36)}${++counter}`;
    const nickname = input.nickname ?? `user${n}`;
    const email = input.email ?? `${nickname}@example.test`;
    const password = input.password ?? 'correct horse battery';
    const u = new TestUser(baseUrl, email, nickname, password);
    await u.http.ok('POST', '/api/auth/register', {
      first_name: input.first_name ?? 'Test',
      last_name: input.last_name ?? nickname,
      email,
      nickname,
      password,
    });
    await u.login();
    return u;
  }

  async login(identifier = this.email, password = this.password) {
    const ts = Math.floor(Date.now() / 1000);
    const anon = new CoreHttp(this.baseUrl);
    const sig = await anon.ok('POST', '/api/auth/login-sign', { email: identifier, vl_timestamp: ts });
    const res = await anon.ok('POST', '/api/auth/login', { email: identifier, password, vl_timestamp: ts, vl_signature: sig.signature });
    this.http.token = res.access_token;
    this.user = res.user;
    return res;
  }

  /** The newest enrolment token the core issued for this account (test-mode control route). */
  async enrollToken(): Promise<string> {
    const r = await new CoreHttp(this.baseUrl).ok('GET', `/__test/enroll-tokens${q({ email: this.email })}`);
    return r.tokens[0].token;
  }

  /** Enrols a new node with fresh key pairs and proves its keys. */
  async enrol(hostname = `node-${++counter}`): Promise<TestNode> {
    const keys = pqc.newNodeKeys();
    await this.http.ok('POST', '/api/auth/request-enroll-token');
    const token = await this.enrollToken();
    const res = await this.http.ok('POST', '/api/node-enrollment/enroll', enrolRequest(token, keys, hostname));
    const node = new TestNode(this, res.node_id, keys, hostname);
    await node.proveKeys();
    await node.heartbeat();
    return node;
  }
}

/** One enrolled node acting like another desktop endpoint. */
export class TestNode {
  constructor(
    readonly owner: TestUser,
    readonly id: string,
    readonly keys: pqc.NodeKeys,
    readonly name: string,
  ) {}

  get http() {
    return this.owner.http;
  }

  /** What another node needs to reach this one. */
  get peer(): pqc.Member {
    return { node_id: this.id, kem_public_key: this.keys.kemPublicKey };
  }

  async proveKeys(): Promise<string> {
    const ch = await this.http.ok('POST', '/api/node-enrollment/challenge', {
      node_id: this.id,
      vl_public_key: this.keys.sigPublicKey,
      vl_algorithm: 'ML-DSA-65',
      kem_public_key: this.keys.kemPublicKey,
      kem_algorithm: 'ML-KEM-768',
    });
    const res = await this.http.ok('POST', '/api/node-enrollment/challenge/verify', {
      node_id: this.id,
      challenge_id: ch.challenge_id,
      signature: pqc.sign(this.keys, ch.message),
    });
    return res.trust_status;
  }

  heartbeat() {
    return this.http.post('/api/node-enrollment/heartbeat', {
      node_id: this.id,
      health: 'healthy',
      agent_version: '1.2.0-desktop',
      vl_public_key: this.keys.sigPublicKey,
      vl_algorithm: 'ML-DSA-65',
      kem_public_key: this.keys.kemPublicKey,
      kem_algorithm: 'ML-KEM-768',
      metrics: { platform: 'linux', os_version: 'Linux Desktop', client: 'velmora-desktop' },
    });
  }

  async sendMessage(to: pqc.Member, text: string) {
    const payload = pqc.meshPayload(this.keys, this.id, to.node_id, to.kem_public_key, text);
    const r = await this.http.ok('POST', '/api/mesh/send', {
      sender_node_id: this.id,
      recipient_node_id: to.node_id,
      message_type: 'chat',
      ...payload,
    });
    return r.message;
  }

  /** Sends a 16-bit WAV as a voice message: the audio inside the encrypted content, its facts in clear. */
  async sendVoiceMessage(to: pqc.Member, wav: Uint8Array, durationSec: number, waveform: number[]) {
    const filename = `Messaggio Vocale (${Math.floor(durationSec / 60)}:${String(durationSec % 60).padStart(2, '0')}).wav`;
    const facts = { filename, mimeType: 'audio/wav', size: wav.length, durationSec, waveform };
    const content = { isVoice: true, ...facts, base64: Buffer.from(wav).toString('base64') };
    const r = await this.http.ok('POST', '/api/mesh/send', {
      sender_node_id: this.id,
      recipient_node_id: to.node_id,
      message_type: 'velparcel',
      metadata: { filename, mime_type: 'audio/wav', size: wav.length, is_voice: true, duration_sec: durationSec, waveform },
      ...pqc.meshPayload(this.keys, this.id, to.node_id, to.kem_public_key, JSON.stringify(content)),
    });
    return r.message;
  }

  async listMessages(peerId: string, opts: { limit?: number; before?: string } = {}) {
    return this.http.ok('GET', `/api/mesh/messages${q({ node_id: this.id, peer_node_id: peerId, omit_parcel_ciphertext: true, limit: opts.limit ?? 10, before: opts.before })}`);
  }

  /** Reads and decrypts the latest page of a 1:1 conversation. */
  async readMessages(peerId: string): Promise<string[]> {
    const page = await this.listMessages(peerId);
    return page.messages.map((m: any) => pqc.openMeshMessage(this.keys, m, this.id));
  }

  async sendGroupMessage(group: { id: string; members: pqc.Member[] }, text: string) {
    const payload = pqc.groupPayload(this.keys, group.id, this.id, group.members, text);
    const r = await this.http.ok('POST', `/api/mesh/groups/${group.id}/send`, { sender_node_id: this.id, message_type: 'chat', ...payload });
    return r.message;
  }

  async readGroupMessages(groupId: string): Promise<string[]> {
    const page = await this.http.ok('GET', `/api/mesh/groups/${groupId}/messages${q({ node_id: this.id, omit_parcel_ciphertext: true, limit: 10 })}`);
    return page.messages.map((m: any) => pqc.openGroupMessage(this.keys, m, this.id));
  }

  async startCall(to: pqc.Member) {
    const offer = pqc.callOffer(this.keys, this.id, to.node_id, to.kem_public_key);
    const r = await this.http.ok('POST', '/api/mesh/calls/offer', { caller_node_id: this.id, callee_node_id: to.node_id, ...offer.body });
    return { call: r.call, key: offer.sessionKey };
  }

  async startGroupCall(group: { id: string; members: pqc.Member[] }) {
    const offer = pqc.groupCallOffer(this.keys, group.id, this.id, group.members);
    const r = await this.http.ok('POST', '/api/mesh/calls/offer', {
      caller_node_id: this.id,
      callee_node_id: `group:${group.id}`,
      group_id: group.id,
      ...offer.body,
    });
    return { call: r.call, key: offer.sessionKey };
  }

  async activeCall() {
    return (await this.http.ok('GET', `/api/mesh/calls/active${q({ node_id: this.id })}`)).call ?? null;
  }

  async answerCall(call: any) {
    const key = pqc.callKey(this.keys, call, this.id);
    const r = await this.http.ok('POST', `/api/mesh/calls/${call.id}/answer`, {
      node_id: this.id,
      answer_signature: pqc.sign(this.keys, `VL-CALL-ANSWER:${call.id}:${this.id}`),
    });
    return { call: r.call, key };
  }

  hangup(callId: string) {
    return this.http.ok('POST', `/api/mesh/calls/${callId}/hangup`, { node_id: this.id });
  }

  /** One media turn: optionally sends a PCM frame, returns status and the decrypted frames received. */
  async speak(callId: string, key: Uint8Array, afterSeq: number, pcm?: Uint8Array) {
    const body: Record<string, unknown> = { node_id: this.id, after_seq: afterSeq };
    if (pcm) {
      const nonce = pqc.rand(12);
      body.nonce = pqc.b64(nonce);
      body.ciphertext = pqc.seal(key, nonce, pcm);
    }
    const r = await this.http.ok('POST', `/api/mesh/calls/${callId}/sync`, body);
    const frames = (r.frames ?? []).map((f: any) => ({ seq: f.seq, sender: f.sender_node_id, pcm: pqc.open(key, f.nonce, f.ciphertext) }));
    return { status: r.status as string, frames, lastSeq: r.last_seq as number | undefined };
  }

  /** Uploads a file that the core encrypts for this node. */
  async upload(name: string, bytes: Uint8Array, type = 'application/octet-stream', folderId?: string) {
    const form = new FormData();
    form.append('file', new Blob([bytes], { type }), name);
    const r = await this.http.request('POST', `/api/documents/encrypt-for-node${q({ node_id: this.id, folder_id: folderId })}`, form);
    if (r.status !== 200 && r.status !== 201) throw new Error(`upload answered ${r.status}: ${JSON.stringify(r.body)}`);
    return r.body.document;
  }

  async openDocument(documentId: string): Promise<Uint8Array> {
    const envelope = await this.http.ok('GET', `/api/documents/${documentId}/download-vlenv`);
    return pqc.openEnvelope(this.keys, envelope);
  }

  async shareDocument(documentId: string, to: pqc.Member) {
    const envelope = await this.http.ok('GET', `/api/documents/${documentId}/download-vlenv`);
    const block = pqc.rewrapEnvelopeKey(this.keys, envelope, to.kem_public_key);
    return (await this.http.ok('POST', `/api/documents/${documentId}/share`, { recipient_node_id: to.node_id, ...block })).share;
  }
}

/** Makes two accounts friends (the second accepts the first's request). */
export async function befriend(a: TestUser, b: TestUser) {
  const req = await a.http.ok('POST', '/api/friends/request', { nickname: b.nickname });
  await b.http.ok('POST', `/api/friends/${req.friendship_id}/accept`);
  return req.friendship_id as string;
}

/** A new account with one enrolled node, named `nodeName` (else a numbered name). */
export async function accountWithNode(baseUrl: string, nodeName?: string) {
  const user = await TestUser.register(baseUrl);
  const node = await user.enrol(nodeName);
  return { user, node };
}

/**
 * An account without a node yet (the test's own program enrols one) and a friend's account with
 * one enrolled node, `bob-pc`.
 */
export async function accountWithFriendNode(baseUrl: string) {
  const [user, { user: friend, node: friendNode }] = await Promise.all([TestUser.register(baseUrl), accountWithNode(baseUrl, 'bob-pc')]);
  await befriend(user, friend);
  return { user, friend, friendNode };
}

/**
 * Accounts with one enrolled node each, named `<name>-pc`, and the given friendships
 * (pairs of indexes into `names`).
 */
export async function accountsWithNodes(baseUrl: string, names: string[], friendships: [number, number][] = []) {
  const made = await Promise.all(names.map((name) => accountWithNode(baseUrl, `${name}-pc`)));
  const users = made.map((m) => m.user);
  for (const [x, y] of friendships) await befriend(users[x], users[y]);
  return { users, nodes: made.map((m) => m.node) };
}
