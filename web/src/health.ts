import { onBeforeUnmount, onMounted, ref } from 'vue';
import { fetchHealth } from './api/client';
import type { Health } from './api/types';

export const kHealthEveryMs = 3000;

// The server's health, polled while the component lives; `down` when the
// last poll got no answer.
export function useHealth() {
  const health = ref<Health | null>(null);
  const down = ref(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let alive = true;

  async function poll() {
    try {
      health.value = await fetchHealth();
      down.value = false;
    } catch {
      down.value = true;
    }
    if (alive) timer = setTimeout(poll, kHealthEveryMs);
  }

  onMounted(poll);
  onBeforeUnmount(() => {
    alive = false;
    if (timer) clearTimeout(timer);
  });
  return { health, down };
}
