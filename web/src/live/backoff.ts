// Reconnect delays: doubling from the first, capped, with a little jitter so
// that many pages do not come back in step.
export const kFirstDelayMs = 500;
export const kMaxDelayMs = 10_000;

export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(kMaxDelayMs, kFirstDelayMs * 2 ** Math.max(0, attempt));
  return Math.round(base * (0.8 + 0.4 * random()));
}
