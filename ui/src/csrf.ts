// The CSRF token sent with every state-changing API call. The dashboard
// writes the session's token into the page's csrf-token element; once the
// console has loaded the session itself, the session's own token wins.

let sessionToken = '';

/** The token the dashboard wrote into the page, or empty text when it wrote none. */
export function pageToken(): string {
  const meta = document.querySelector<HTMLMetaElement>('meta[name="csrf-token"]');
  return meta?.content ?? '';
}

export function setSessionToken(token: string): void {
  sessionToken = token;
}

export function csrfToken(): string {
  return sessionToken || pageToken();
}
