import { createHmac, randomBytes, scrypt as scryptCb, timingSafeEqual } from 'node:crypto';
import { promisify } from 'node:util';
import {
  bearerToken,
  bodyOf,
  HttpError,
  newId,
  publicUser,
  queryOf,
  randomToken,
  sha256Hex,
  text,
  type Core,
  type UserRow,
} from './context';
import type { Router } from './router';
import { LoginThrottle } from './throttle';
import { stripUnshown } from './validate';

const scrypt = promisify(scryptCb) as (pw: string, salt: Buffer, len: number, opts: object) => Promise<Buffer>;
const SCRYPT = { N: 16384, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };
const LOGIN_WINDOW_SECS = 300;
const NICKNAME = /^[A-Za-z0-9_.-]{3,32}$/;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export async function hashPassword(password: string): Promise<string> {
  const salt = randomBytes(16);
  const hash = await scrypt(password, salt, 64, SCRYPT);
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString('hex')}$${hash.toString('hex')}`;
}

export async function checkPassword(password: string, stored: string): Promise<boolean> {
  const [kind, n, r, p, saltHex, hashHex] = stored.split('$');
  if (kind !== 'scrypt') return false;
  const expected = Buffer.from(hashHex, 'hex');
  const actual = await scrypt(password, Buffer.from(saltHex, 'hex'), expected.length, {
    N: Number(n),
    r: Number(r),
    p: Number(p),
    maxmem: SCRYPT.maxmem,
  });
  return timingSafeEqual(actual, expected);
}

/** A hash to compare against when the account does not exist, so both cases take as long. */
let decoyHash: Promise<string> | undefined;

function loginSignature(core: Core, email: string, timestamp: string): string {
  return createHmac('sha256', core.loginKey).update(`${email.trim().toLowerCase()}|${timestamp}`).digest('base64');
}

function findUserByIdentifier(core: Core, identifier: string): UserRow | undefined {
  const id = identifier.trim().replace(/^@/, '');
  return core.db
    .prepare('SELECT * FROM users WHERE email = ? OR nickname = ?')
    .get(id, id) as UserRow | undefined;
}

/**
 * Creates a single-use enrolment token, "sends" it (the core's log) and returns it. The account's
 * earlier unused tokens stop working: only the newest one sent enrols.
 */
export function issueEnrollToken(core: Core, user: UserRow): string {
  const token = randomToken();
  core.db.transaction(() => {
    core.db.prepare('DELETE FROM enroll_tokens WHERE user_id = ? AND used_at IS NULL').run(user.id);
    core.db
      .prepare('INSERT INTO enroll_tokens (token_hash, user_id, expires_at) VALUES (?, ?, ?)')
      .run(sha256Hex(token), user.id, core.now() + core.settings.enrollTokenTtlMs);
  })();
  core.log(`Token di enrollment per ${user.email}: ${token}`);
  if (core.testMode) core.issuedEnrollTokens.push({ email: user.email.toLowerCase(), token, issued_at: new Date(core.now()).toISOString() });
  return token;
}

export function accountRoutes(r: Router) {
  const { core } = r;
  const db = core.db;
  const throttle = new LoginThrottle(() => core.now());

  r.publicRoute('GET', '/api/auth/check-nickname', (request) => {
    const nickname = (queryOf(request).nickname ?? '').trim().replace(/^@/, '');
    const valid = NICKNAME.test(nickname);
    const taken = valid && !!db.prepare('SELECT 1 FROM users WHERE nickname = ?').get(nickname);
    return { nickname, available: valid && !taken, valid };
  });

  r.publicRoute('POST', '/api/auth/register', async (request, reply) => {
    const body = bodyOf(request);
    const first = stripUnshown(text(body, 'first_name'));
    const last = stripUnshown(text(body, 'last_name'));
    const email = text(body, 'email');
    const nickname = text(body, 'nickname').replace(/^@/, '');
    const password = typeof body.password === 'string' ? body.password : '';
    if (!first || !last) throw new HttpError(400, 'Nome e cognome sono obbligatori.');
    if (!EMAIL.test(email)) throw new HttpError(400, 'Indirizzo email non valido.');
    if (!NICKNAME.test(nickname)) throw new HttpError(400, 'Nickname non valido (3-32 caratteri: lettere, cifre, . _ -).');
    if (password.length < 8) throw new HttpError(400, 'La password deve contenere almeno 8 caratteri.');
    if (db.prepare('SELECT 1 FROM users WHERE email = ?').get(email)) throw new HttpError(409, 'Email già registrata.');
    if (db.prepare('SELECT 1 FROM users WHERE nickname = ?').get(nickname)) throw new HttpError(409, 'Nickname già in uso.');
    const user: UserRow = {
      id: newId(),
      email,
      nickname,
      first_name: first,
      last_name: last,
      password_hash: await hashPassword(password),
      role: 'user',
      created_at: core.now(),
    };
    db.prepare(
      `INSERT INTO users (id, email, nickname, first_name, last_name, password_hash, role, created_at)
       VALUES (@id, @email, @nickname, @first_name, @last_name, @password_hash, @role, @created_at)`,
    ).run(user);
    issueEnrollToken(core, user);
    reply.code(201);
    return {
      message: 'Registrazione completata. Il token di enrollment è stato inviato al tuo indirizzo email.',
      user: publicUser(user),
    };
  });

  r.publicRoute('POST', '/api/auth/login-sign', (request) => {
    const body = bodyOf(request);
    const email = text(body, 'email');
    const ts = text(body, 'vl_timestamp');
    if (!email || !/^\d+$/.test(ts)) throw new HttpError(400, 'Richiesta di firma non valida.');
    return { signature: loginSignature(core, email, ts), vl_timestamp: Number(ts) };
  });

  r.publicRoute('POST', '/api/auth/login', async (request, reply) => {
    const body = bodyOf(request);
    const identifier = text(body, 'email');
    const password = typeof body.password === 'string' ? body.password : '';
    const ts = text(body, 'vl_timestamp');
    const signature = text(body, 'vl_signature');
    const expected = Buffer.from(loginSignature(core, identifier, ts));
    const given = Buffer.from(signature);
    const fresh = /^\d+$/.test(ts) && Math.abs(core.now() / 1000 - Number(ts)) <= LOGIN_WINDOW_SECS;
    if (!fresh || given.length !== expected.length || !timingSafeEqual(given, expected)) {
      throw new HttpError(401, 'Firma di accesso non valida o scaduta.');
    }
    const user = findUserByIdentifier(core, identifier);
    const account = user ? user.id : `?${identifier.trim().replace(/^@/, '').toLowerCase()}`;
    const waitMs = throttle.waitMs(account, request.ip);
    if (waitMs > 0) {
      const seconds = Math.ceil(waitMs / 1000);
      reply.header('Retry-After', String(seconds));
      throw new HttpError(429, `Troppi tentativi di accesso non riusciti. Riprova tra ${seconds} secondi.`, { retry_after: seconds });
    }
    decoyHash ??= hashPassword(randomToken());
    const ok = await checkPassword(password, user ? user.password_hash : await decoyHash);
    if (!user || !ok) {
      throttle.failed(account, request.ip);
      throw new HttpError(401, 'Credenziali non valide.');
    }
    throttle.succeeded(account);
    const token = randomToken();
    db.prepare('INSERT INTO sessions (token_hash, user_id, expires_at) VALUES (?, ?, ?)').run(
      sha256Hex(token),
      user.id,
      core.now() + core.settings.sessionTtlMs,
    );
    db.prepare('DELETE FROM sessions WHERE expires_at <= ?').run(core.now());
    return {
      access_token: token,
      token_type: 'bearer',
      expires_in: Math.floor(core.settings.sessionTtlMs / 1000),
      user: publicUser(user),
    };
  });

  r.get('/api/auth/me', (_request, user) => publicUser(user));

  r.post('/api/auth/change-password', async (request, user) => {
    const body = bodyOf(request);
    const current = typeof body.current_password === 'string' ? body.current_password : '';
    const next = typeof body.new_password === 'string' ? body.new_password : '';
    if (!(await checkPassword(current, user.password_hash))) throw new HttpError(403, 'La password attuale non è corretta.');
    if (next.length < 8) throw new HttpError(400, 'La nuova password deve contenere almeno 8 caratteri.');
    const hash = await hashPassword(next);
    // Every other session of the account ends; the one that made the change stays.
    db.transaction(() => {
      db.prepare('UPDATE users SET password_hash = ? WHERE id = ?').run(hash, user.id);
      db.prepare('DELETE FROM sessions WHERE user_id = ? AND token_hash != ?').run(user.id, sha256Hex(bearerToken(request) ?? ''));
    })();
    return { message: 'Password aggiornata.' };
  });

  r.delete('/api/auth/account', (_request, user) => {
    db.transaction(() => {
      const nodeIds = (db.prepare('SELECT id FROM nodes WHERE user_id = ?').all(user.id) as { id: string }[]).map((n) => n.id);
      for (const id of nodeIds) {
        db.prepare('DELETE FROM groups WHERE creator_node_id = ?').run(id);
        db.prepare('DELETE FROM call_participants WHERE node_id = ?').run(id);
      }
      db.prepare('DELETE FROM users WHERE id = ?').run(user.id);
    })();
    return { message: 'Account eliminato.' };
  });

  r.post('/api/auth/request-enroll-token', (_request, user) => {
    issueEnrollToken(core, user);
    return { message: 'Nuovo token di enrollment inviato via email.' };
  });
}
