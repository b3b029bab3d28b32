// The console's light/dark theme: kept in localStorage and set as `data-theme`
// on the root, where plugin pages and plugin windows read it.

import { ref } from 'vue';
import { storedTheme } from './rules/plugin_page';

export const kThemeKey = 'quarn.appTheme';
export type Theme = 'light' | 'dark';

function readStored(): string | null {
  try {
    return window.localStorage.getItem(kThemeKey);
  } catch {
    return null;
  }
}

export const theme = ref<Theme>(storedTheme(readStored()));

export function applyTheme(): void {
  theme.value = storedTheme(readStored());
  document.documentElement.setAttribute('data-theme', theme.value);
}

export function setTheme(next: Theme): void {
  try {
    window.localStorage.setItem(kThemeKey, next);
  } catch {
    // storage refused: the choice lasts for this page only
  }
  theme.value = next;
  document.documentElement.setAttribute('data-theme', next);
}

// Another console window changed the theme.
export function followOtherWindows(): void {
  window.addEventListener('storage', (event) => {
    if (event.key === kThemeKey || event.key === null) applyTheme();
  });
}
