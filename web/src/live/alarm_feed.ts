import { onBeforeUnmount, onMounted, reactive } from 'vue';
import { ApiError, fetchActiveAlarms } from '../api/client';
import type { ActiveAlarms } from '../api/types';

export const kAlarmPollMs = 2000;

// The active alarms, polled once for every page that shows them: the banner
// and the alarm page read the same copy, and an action refreshes it at once.
export const alarmFeed = reactive({
  data: null as ActiveAlarms | null,
  error: null as string | null,
  // The server has no alarm service: the banner stays out of the way.
  unavailable: false,
});

let users = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let inFlight: Promise<void> | null = null;

export function refreshAlarms(): Promise<void> {
  if (inFlight) return inFlight;
  inFlight = (async () => {
    try {
      alarmFeed.data = await fetchActiveAlarms();
      alarmFeed.error = null;
      alarmFeed.unavailable = false;
    } catch (e) {
      alarmFeed.error = (e as Error).message;
      alarmFeed.unavailable = e instanceof ApiError && (e.status === 404 || e.status === 501);
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

async function loop() {
  await refreshAlarms();
  if (users > 0) timer = setTimeout(loop, kAlarmPollMs);
}

export function useAlarmFeed() {
  onMounted(() => {
    users += 1;
    if (users === 1) void loop();
  });
  onBeforeUnmount(() => {
    users -= 1;
    if (users === 0 && timer) {
      clearTimeout(timer);
      timer = null;
    }
  });
  return alarmFeed;
}
