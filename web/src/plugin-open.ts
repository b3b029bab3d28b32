// Opening a plugin from the console's plugin list (the "打开" button): its
// own page in a plugin window, or a foreign-form plugin's local interface in
// a new window, with the dialogs around it. Also the window request, which
// goes to the desktop launcher when the console runs inside it.

import { fetchPluginUiUrl } from './api/client';
import { openAction, pluginWindowUrl, windowName, type PluginEntry } from './rules/plugin_page';
import './plugin-ui-view.css';

interface LauncherBridge {
  postMessage(message: { key: string; url: string; title: string }): void;
}

function launcher(): LauncherBridge | null {
  const w = window as unknown as { webkit?: { messageHandlers?: { quarnWindow?: LauncherBridge } } };
  return w.webkit?.messageHandlers?.quarnWindow ?? null;
}

// Opens or focuses the one window of `key`; false when the browser gave none.
export function requestWindow(key: string, url: string, title: string): boolean {
  const absolute = new URL(url, window.location.origin).href;
  const desktop = launcher();
  if (desktop) {
    desktop.postMessage({ key, url: absolute, title });
    return true;
  }
  const opened = window.open(absolute, windowName(key));
  if (!opened) return false;
  opened.opener = null;
  opened.focus();
  return true;
}

interface Dialog {
  close(): void;
}

function dialog(title: string, build: (box: HTMLElement, close: () => void) => void): Dialog {
  const backdrop = document.createElement('div');
  backdrop.className = 'plugin-dialog-backdrop';
  const box = document.createElement('div');
  box.className = 'plugin-dialog';
  box.setAttribute('role', 'dialog');
  box.setAttribute('data-testid', 'plugin-dialog');
  const heading = document.createElement('h2');
  heading.textContent = title;
  box.append(heading);
  const close = () => backdrop.remove();
  build(box, close);
  backdrop.append(box);
  document.body.append(backdrop);
  return { close };
}

function paragraph(text: string, className?: string): HTMLParagraphElement {
  const p = document.createElement('p');
  p.textContent = text;
  if (className) p.className = className;
  return p;
}

function button(text: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

function actions(...children: HTMLElement[]): HTMLDivElement {
  const row = document.createElement('div');
  row.className = 'plugin-dialog-actions';
  row.append(...children);
  return row;
}

export interface OpenPluginOptions {
  // Shows the plugin's page in the console view (path /plugins/<id>).
  showInConsole: (id: string) => void;
}

// What the "打开" button of `entry` does when pressed; `openAction` gives the
// button's state and tooltip.
export async function openPlugin(entry: PluginEntry, local: boolean, options: OpenPluginOptions): Promise<void> {
  const action = openAction(entry, local);
  if (action.kind === 'inactive') return;
  if (action.kind === 'page') {
    const url = pluginWindowUrl(entry.id, window.location.origin);
    if (!requestWindow(entry.id, url, entry.name)) options.showInConsole(entry.id);
    return;
  }
  const waiting = launcher()
    ? null
    : dialog(`打开「${entry.name}」`, (box) => {
        box.append(paragraph('正在向插件要界面地址…'), paragraph('请稍等…'));
      });
  let url: string;
  try {
    url = await fetchPluginUiUrl(entry.id);
  } catch (error) {
    waiting?.close();
    dialog('打不开界面', (box, close) => {
      box.append(paragraph(error instanceof Error ? error.message : String(error)));
      box.append(actions(button('知道了', close)));
    });
    return;
  }
  waiting?.close();
  if (requestWindow(entry.id, url, entry.name)) return;
  dialog(`「${entry.name}」的界面`, (box, close) => {
    box.append(paragraph('浏览器没让弹新窗口，点下面的「打开」。'));
    box.append(paragraph('界面地址（本机）：'));
    box.append(paragraph(url, 'plugin-dialog-address'));
    const link = document.createElement('a');
    link.href = url;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.textContent = '打开';
    box.append(actions(link, button('完成', close)));
  });
}
