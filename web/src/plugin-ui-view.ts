// The host of a plugin page: a sandboxed frame showing the plugin's own page,
// and the page bridge, the message protocol through which that page learns
// its context and calls its plugin's tools. Used by the console view at
// /plugins/<id> and by plugin-window.html.

import { callPluginTool, fetchPluginList } from './api/client';
import {
  CallGate,
  callArguments,
  contextMessage,
  documentTitle,
  frameSrc,
  hostState,
  isToolName,
  kBadTool,
  kContextDelayMs,
  kFrameSandbox,
  kOpeningText,
  kRemoteNote,
  kTooManyCalls,
  themeOf,
  type PluginEntry,
} from './rules/plugin_page';
import './plugin-ui-view.css';

export interface HostViewOptions {
  onBack?: () => void;
  // The plugin window: no bar, and the window takes the plugin's name as title.
  windowMode?: boolean;
}

export interface HostView {
  dispose(): void;
}

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  text?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

export function openHostView(container: HTMLElement, id: string, options: HostViewOptions = {}): HostView {
  const windowMode = options.windowMode ?? false;
  const gate = new CallGate();
  let closed = false;
  let entry: PluginEntry | null = null;
  let local = false;
  let frame: HTMLIFrameElement | null = null;
  let contextTimer: ReturnType<typeof setTimeout> | undefined;
  let themeWatch: MutationObserver | null = null;

  const root = element('div', { class: 'plugin-host', 'data-testid': 'plugin-host' });
  container.replaceChildren(root);

  const backButton = () => {
    const back = element('button', { type: 'button', class: 'plugin-host-back', title: '回到插件列表' }, '插件');
    back.addEventListener('click', () => options.onBack?.());
    return back;
  };

  const showMessage = (title: string, text: string) => {
    const box = element('section', { class: 'plugin-host-message', 'data-testid': 'plugin-host-message' });
    if (!windowMode) box.append(backButton());
    box.append(element('h1', {}, title));
    if (text) box.append(element('p', {}, text));
    root.replaceChildren(box);
    if (windowMode) document.title = title;
  };

  const post = (message: unknown) => {
    if (closed) return;
    frame?.contentWindow?.postMessage(message, '*');
  };

  const sendContext = () => {
    if (entry === null) return;
    post(contextMessage(entry, themeOf(document.documentElement.getAttribute('data-theme')), local));
  };

  const handleCall = (data: Record<string, unknown>) => {
    const seq = data.seq;
    if (!isToolName(data.tool)) {
      post({ quarn: 'result', seq, ok: false, error: kBadTool });
      return;
    }
    if (!gate.tryEnter()) {
      post({ quarn: 'result', seq, ok: false, error: kTooManyCalls });
      return;
    }
    void callPluginTool(id, data.tool, callArguments(data.arguments)).then((outcome) => {
      gate.leave();
      // A closed view drops what comes back; post() checks.
      post({ quarn: 'result', seq, ...outcome });
    });
  };

  const onMessage = (event: MessageEvent) => {
    // The sandboxed page's origin is opaque: only its window identifies it.
    if (frame === null || event.source !== frame.contentWindow) return;
    const data: unknown = event.data;
    if (typeof data !== 'object' || data === null) return;
    const message = data as Record<string, unknown>;
    if (message.quarn === 'ready') sendContext();
    else if (message.quarn === 'call') handleCall(message);
  };

  const showFrame = (plugin: PluginEntry) => {
    const children: HTMLElement[] = [];
    if (!windowMode) {
      const bar = element('header', { class: 'plugin-host-bar', 'data-testid': 'plugin-host-bar' });
      bar.append(backButton());
      if (plugin.icon) {
        bar.append(
          element('img', {
            class: 'plugin-host-icon',
            src: `/api/plugins/${encodeURIComponent(plugin.id)}/icon`,
            alt: '',
          }),
        );
      }
      bar.append(element('span', { class: 'plugin-host-name' }, plugin.name));
      bar.append(element('span', { class: 'plugin-host-version' }, plugin.version));
      if (!local) bar.append(element('span', { class: 'plugin-host-remote' }, kRemoteNote));
      const reload = element('button', { type: 'button', class: 'plugin-host-reload' }, '重新载入插件页面');
      reload.addEventListener('click', () => {
        if (frame) frame.src = frameSrc(plugin.id, Date.now());
      });
      bar.append(reload);
      children.push(bar);
      document.title = documentTitle(plugin.name);
    } else {
      if (!local) children.push(element('div', { class: 'plugin-host-remote' }, kRemoteNote));
      document.title = plugin.name;
    }
    frame = element('iframe', {
      class: 'plugin-host-frame',
      sandbox: kFrameSandbox,
      referrerpolicy: 'no-referrer',
      title: plugin.name,
      src: frameSrc(plugin.id),
    });
    frame.addEventListener('load', () => {
      clearTimeout(contextTimer);
      contextTimer = setTimeout(sendContext, kContextDelayMs);
    });
    children.push(frame);
    root.replaceChildren(...children);
    window.addEventListener('message', onMessage);
    themeWatch = new MutationObserver(sendContext);
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  };

  showMessage(kOpeningText, '');
  fetchPluginList().then(
    (reply) => {
      if (closed) return;
      // Read once: a later change of the viewer's rights is not followed.
      local = reply.local_manageable === true;
      const state = hostState(id, reply.plugins ?? []);
      if (state.kind === 'frame') {
        entry = state.entry;
        showFrame(state.entry);
      } else {
        showMessage(state.title, state.text);
      }
    },
    (error: unknown) => {
      if (closed) return;
      const state = hostState(id, null, error instanceof Error ? error.message : String(error));
      if (state.kind === 'message') showMessage(state.title, state.text);
    },
  );

  return {
    dispose() {
      if (closed) return;
      closed = true;
      window.removeEventListener('message', onMessage);
      themeWatch?.disconnect();
      themeWatch = null;
      clearTimeout(contextTimer);
      frame = null;
      root.remove();
    },
  };
}
