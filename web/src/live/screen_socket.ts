import type { ScreenLive } from '../api/types';
import { reconnectDelay } from './backoff';

export type SocketState = 'connecting' | 'open' | 'closed';

// One screen's live socket that reopens itself with back-off until stopped.
export class ScreenSocket {
  private ws: WebSocket | null = null;
  private attempt = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly url: string,
    private readonly onLive: (live: ScreenLive) => void,
    private readonly onState: (s: SocketState) => void,
  ) {}

  start(): void {
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onclose = null;
      ws.close();
    }
  }

  private open(): void {
    this.onState('connecting');
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.attempt = 0;
      this.onState('open');
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      try {
        this.onLive(JSON.parse(ev.data) as ScreenLive);
      } catch {
        // a message that is not a record is dropped
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.onState('closed');
      if (this.stopped) return;
      const delay = reconnectDelay(this.attempt++);
      this.timer = setTimeout(() => this.open(), delay);
    };
  }
}
