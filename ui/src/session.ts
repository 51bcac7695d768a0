import { api, ApiError } from './api';
import { setSessionToken } from './csrf';
import { isObject, type JsonObject } from './fields';

// The signed-in state of the console, as the coordinator reports it.

export interface Session {
  user: JsonObject;
}

let current: Session | null = null;
const listeners = new Set<() => void>();

export function session(): Session | null {
  return current;
}

export function onSessionChange(listener: () => void): void {
  listeners.add(listener);
}

function update(next: Session | null): void {
  current = next;
  if (next === null) setSessionToken('');
  for (const listener of listeners) listener();
}

/** Asks the coordinator for the current session; a 401 means signed out. */
export async function loadSession(): Promise<void> {
  try {
    const answer = await api('GET', '/v1/auth/session');
    const record = isObject(answer) ? answer : {};
    if (typeof record.csrf_token === 'string') setSessionToken(record.csrf_token);
    update({ user: isObject(record.user) ? record.user : {} });
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      update(null);
      return;
    }
    throw error;
  }
}

export async function signIn(email: string, password: string): Promise<void> {
  await api('POST', '/v1/auth/login', { email, password });
  await loadSession();
}

/** Signs out at the coordinator; the console forgets the session only once the coordinator has. */
export async function signOut(): Promise<void> {
  await api('POST', '/v1/auth/logout');
  update(null);
}

/** The API reported 401: the session ended elsewhere. */
export function sessionLost(): void {
  if (current !== null) update(null);
}
