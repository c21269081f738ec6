// Account requests: nickname check, registration, login with the core's signature, the current
// user, password change, account deletion and enrolment tokens.

import { saveCredentials, type Session } from '../bridge/nativeBridge';
import { replyRefused } from '../sender/sender';
import { ApiClient, NO_BODY, firstGiven, setAuthToken, signedLogin, tokenOf } from './client';
import { withCleanNames } from './shownNames';

/** The current user as the core sends it. */
export interface CoreUser {
  id: string;
  email: string;
  first_name?: string;
  last_name?: string;
  full_name?: string;
  nickname?: string;
  role?: string;
}

export interface RegistrationForm {
  firstName: string;
  lastName: string;
  email: string;
  nickname: string;
  password: string;
}

export async function checkNickname(nickname: string): Promise<{ available?: boolean }> {
  const reply = await ApiClient.get('/api/auth/check-nickname', { params: { nickname } });
  return reply.data;
}

export async function registerAccount(form: RegistrationForm): Promise<{ message?: string }> {
  const reply = await ApiClient.post('/api/auth/register', {
    first_name: form.firstName.trim(),
    last_name: form.lastName.trim(),
    email: form.email.trim(),
    nickname: form.nickname.trim(),
    password: form.password,
  });
  return reply.data;
}

/** The names of an account record, cleaned as the screens show them (the e-mail is the sign-in's). */
const USER_NAMES = ['first_name', 'last_name', 'full_name', 'nickname'];

/**
 * Signs in with an e-mail address or a nickname: asks the core for the login signature, then logs
 * in with it. Sets the Bearer token and stores the credentials for silent re-login; storing the
 * returned session is the caller's. A reply without a token (a page, a text, anything but the
 * login record) is a failed login: nothing is set or stored.
 */
export async function loginWithPassword(identifier: string, password: string): Promise<Session> {
  const email = identifier.trim();
  const reply = await signedLogin(ApiClient, email, password);
  const token = tokenOf(reply);
  if (!token) throw replyRefused('a login reply without a token');
  setAuthToken(token);
  const user = withCleanNames((reply?.user ?? {}) as Partial<CoreUser>, USER_NAMES);
  await saveCredentials({ email: firstGiven(user.email, email)!, password });
  return {
    accessToken: token,
    user: {
      id: String(firstGiven(user.id, email)),
      email: String(firstGiven(user.email, email)),
      firstName: user.first_name,
      lastName: user.last_name,
      fullName: String(firstGiven(user.full_name, user.email) ?? ''),
      nickname: user.nickname,
      role: String(firstGiven(user.role, 'user')),
    },
  };
}

export async function fetchCurrentUser(): Promise<CoreUser> {
  const reply = await ApiClient.get('/api/auth/me');
  return withCleanNames(reply.data, USER_NAMES);
}

/** Changes the password and keeps the stored credentials in step with it. */
export async function changePassword(current: string, next: string, email: string): Promise<unknown> {
  const reply = await ApiClient.post('/api/auth/change-password', {
    current_password: current,
    new_password: next,
  });
  await saveCredentials({ email, password: next });
  return reply.data;
}

export async function deleteAccount(): Promise<unknown> {
  const reply = await ApiClient.delete('/api/auth/account');
  return reply.data;
}

export async function requestEnrollToken(): Promise<unknown> {
  const reply = await ApiClient.post('/api/auth/request-enroll-token', undefined, NO_BODY);
  return reply.data;
}
