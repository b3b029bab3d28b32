// The plugin window (plugin-window.html?id=<id>): one plugin's page filling a
// window of its own, themed like the console that opened it.

import { openHostView } from './plugin-ui-view';
import { storedTheme } from './rules/plugin_page';

const kThemeKey = 'quarn.appTheme';

function applyStoredTheme(): void {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(kThemeKey);
  } catch {
    // storage refused: dark
  }
  document.documentElement.setAttribute('data-theme', storedTheme(stored));
}

applyStoredTheme();
// Another console window changed the theme; the host view passes it on.
window.addEventListener('storage', (event) => {
  if (event.key === kThemeKey || event.key === null) applyStoredTheme();
});

const id = new URLSearchParams(window.location.search).get('id') ?? '';
const container = document.getElementById('app');
if (container) openHostView(container, id, { windowMode: true });
