// Shared state of one settings panel: a call at a time, its refusal shown in
// the panel (with the server's `error` text), and the form left as typed.

import { ref } from 'vue';
import { ApiError } from '../../api/client';
import { failureText } from '../../rules/settings';

export function usePanel(feature: string) {
  const error = ref<string | null>(null);
  const notice = ref<string | null>(null);
  const busy = ref(false);

  // The call's result, or undefined when it failed (the failure is shown).
  async function run<T>(call: () => Promise<T>): Promise<T | undefined> {
    busy.value = true;
    error.value = null;
    notice.value = null;
    try {
      return await call();
    } catch (e) {
      error.value = e instanceof ApiError ? failureText(e.status, e.message, feature) : String(e);
      return undefined;
    } finally {
      busy.value = false;
    }
  }

  return { error, notice, busy, run };
}
