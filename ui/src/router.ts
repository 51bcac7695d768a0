// Client-side routes on real paths (history API). The dashboard answers every
// such path with the console's page, so a reload lands on the same view.

export interface View {
  node: Node;
  /** Releases what the view holds open (streams, timers) when it is left. */
  dispose?: () => void;
}

export type Params = Record<string, string>;

export interface Route {
  pattern: string; // segments, ":name" captures one segment
  title: string;
  render: (params: Params) => View;
}

export function matchRoute(routes: Route[], path: string): { route: Route; params: Params } | null {
  const segments = splitPath(path);
  for (const route of routes) {
    const pattern = splitPath(route.pattern);
    if (pattern.length !== segments.length) continue;
    const params: Params = {};
    const ok = pattern.every((part, i) => {
      if (part.startsWith(':')) {
        params[part.slice(1)] = segments[i];
        return true;
      }
      return part === segments[i];
    });
    if (ok) return { route, params };
  }
  return null;
}

function splitPath(path: string): string[] {
  return path
    .split('/')
    .filter((s) => s !== '')
    .map((s) => {
      try {
        return decodeURIComponent(s);
      } catch {
        return s; // a malformed escape stays as typed
      }
    });
}

export function navigate(path: string): void {
  if (path === location.pathname + location.search) return;
  history.pushState(null, '', path);
  window.dispatchEvent(new Event('routechange'));
}

/** Follows in-page links marked data-route without reloading, and the browser's back and forward. */
export function startRouter(onChange: () => void): void {
  window.addEventListener('popstate', onChange);
  window.addEventListener('routechange', onChange);
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
      return;
    }
    const anchor = (event.target as Element | null)?.closest?.('a[data-route]');
    if (!(anchor instanceof HTMLAnchorElement) || anchor.origin !== location.origin) return;
    event.preventDefault();
    navigate(anchor.pathname + anchor.search);
  });
}
