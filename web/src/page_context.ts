import { reactive } from 'vue';
import type { RouteLocationNormalized } from 'vue-router';
import type { PageSeen } from './rules/chat';

// The last page shown before the chat page, for the context of each chat
// message. Screen pages add their title and selected unit themselves.
export const lastPage = reactive<{ seen: PageSeen | null }>({ seen: null });

export function notePage(to: RouteLocationNormalized): void {
  if (to.path === '/ai') return;
  const id = to.path.startsWith('/screens/') ? String(to.params.id ?? '') : '';
  lastPage.seen = { path: to.fullPath, screenId: id || undefined };
}

export function noteScreen(id: string, title: string, selectedUnit: string | null): void {
  const seen = lastPage.seen;
  if (!seen || seen.screenId !== id) return;
  lastPage.seen = { ...seen, screenTitle: title, selectedUnit };
}
