import type { Health, ScreenReply, ScreenSummary } from './types';

// A failed request: status 0 when the server did not answer at all.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

async function getJson<T>(path: string, timeoutMs = 5000): Promise<T> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let res: Response;
  try {
    res = await fetch(path, { cache: 'no-store', signal: abort.signal });
  } catch {
    throw new ApiError(0, '连接中断');
  } finally {
    clearTimeout(timer);
  }
  if (!res.ok) {
    let message = `请求失败（${res.status}）`;
    try {
      const body = (await res.json()) as { error?: string };
      if (body.error) message = body.error;
    } catch {
      // not a JSON error body
    }
    throw new ApiError(res.status, message);
  }
  return (await res.json()) as T;
}

export const fetchHealth = () => getJson<Health>('/api/health', 3000);

export const fetchScreens = async () =>
  (await getJson<{ screens: ScreenSummary[] }>('/api/screens')).screens;

export const fetchScreen = (id: string) =>
  getJson<ScreenReply>(`/api/screens/${encodeURIComponent(id)}`);

export function screenSocketUrl(id: string, loc: Location = window.location): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/api/ws/screens/${encodeURIComponent(id)}`;
}
