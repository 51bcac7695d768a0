import { csrfToken } from './csrf';

// Every call goes to the same origin under /v1/, which the dashboard forwards
// to the coordinator. Cookies travel with the request; the CSRF token is added
// to every method that can change state.

const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

type UnauthorizedListener = () => void;
let onUnauthorized: UnauthorizedListener = () => {};

/** Called whenever the coordinator says the session is gone, so the console can show the sign-in form. */
export function setUnauthorizedListener(listener: UnauthorizedListener): void {
  onUnauthorized = listener;
}

export async function api(method: string, path: string, body?: unknown): Promise<unknown> {
  if (!path.startsWith('/v1/')) throw new Error(`API path must begin with /v1/: ${path}`);
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const token = csrfToken();
  if (!SAFE_METHODS.has(method) && token) headers['X-CSRF-Token'] = token;

  let response: Response;
  try {
    response = await fetch(path, {
      method,
      headers,
      credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (cause) {
    throw new ApiError(0, `Network error: ${cause instanceof Error ? cause.message : String(cause)}`);
  }

  const text = await response.text();
  const data = parseJson(text);
  if (!response.ok) {
    if (response.status === 401) onUnauthorized();
    throw new ApiError(response.status, errorMessage(response, data, text));
  }
  return data;
}

function parseJson(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function errorMessage(response: Response, data: unknown, text: string): string {
  if (data && typeof data === 'object' && 'error' in data && typeof data.error === 'string') return data.error;
  const plain = text.trim();
  if (plain !== '' && plain.length <= 200 && data === undefined) return plain;
  return `${response.status} ${response.statusText}`.trim();
}
