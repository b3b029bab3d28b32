// The decisions of the plugin page host and of the plugin list's "打开"
// button: which state a host view shows, what a page's call sends, how many
// calls may be in flight, and how a plugin's page or interface is opened.

// The fields of a plugin list entry that the page host reads.
export interface PluginEntry {
  id: string;
  name: string;
  version: string;
  icon?: string | null;
  enabled: boolean;
  ui_entry?: string | null;
  ui_tool?: string | null;
}

export type HostState =
  | { kind: 'frame'; entry: PluginEntry }
  | { kind: 'message'; title: string; text: string; entry: PluginEntry | null };

// What a host view shows once the plugin list has answered (or failed with `error`).
export function hostState(id: string, entries: PluginEntry[] | null, error?: string): HostState {
  if (entries === null) {
    return { kind: 'message', title: '打开插件页面失败', text: error ?? '', entry: null };
  }
  const entry = entries.find((e) => e.id === id) ?? null;
  if (entry === null) {
    return { kind: 'message', title: '没有这个插件', text: `插件「${id}」没装，或者已经卸载了。`, entry: null };
  }
  if (!entry.ui_entry && entry.ui_tool) {
    return {
      kind: 'message',
      title: `「${entry.name}」的界面在新窗口打开`,
      text: '界面由插件自己的本机服务提供。回到插件列表点「打开」，会在新窗口里打开。',
      entry,
    };
  }
  if (entry.ui_entry && entry.enabled) return { kind: 'frame', entry };
  if (entry.ui_entry) {
    return { kind: 'message', title: `「${entry.name}」已停用`, text: '回到插件列表把它启用后再打开。', entry };
  }
  return {
    kind: 'message',
    title: `「${entry.name}」没有页面`,
    text: '这个插件只提供工具、技能或快捷问，没有自己的页面。',
    entry,
  };
}

export const kOpeningText = '正在打开插件页面…';
export const kFrameSandbox = 'allow-scripts allow-forms allow-modals allow-downloads allow-popups';
export const kRemoteNote = '远程访问：页面里只能用只读功能';
export const kBadTool = 'tool 要写本插件的工具名';
export const kTooManyCalls = '调用太频繁，等前面的返回再调';
export const kMaxCallsInFlight = 8;
// After each load of the frame, so the page's script has run.
export const kContextDelayMs = 50;

export function frameSrc(id: string, reloadedAt?: number): string {
  const base = `/api/plugins/${encodeURIComponent(id)}/ui/`;
  return reloadedAt === undefined ? base : `${base}?t=${reloadedAt}`;
}

export function documentTitle(name: string): string {
  return `${name} · 插件 · Halvane`;
}

// The theme a page is told: "light" only when the host's root says so.
export function themeOf(dataTheme: string | null | undefined): 'light' | 'dark' {
  return dataTheme === 'light' ? 'light' : 'dark';
}

// The console's stored theme as the plugin window applies it.
export function storedTheme(value: string | null | undefined): 'light' | 'dark' {
  return value === 'light' ? 'light' : 'dark';
}

export function contextMessage(entry: PluginEntry, theme: 'light' | 'dark', local: boolean) {
  return {
    quarn: 'context',
    theme,
    plugin: { id: entry.id, name: entry.name, version: entry.version },
    local,
  };
}

// What a call sends as `arguments`: any non-null object (an array too), else {}.
export function callArguments(args: unknown): object {
  return typeof args === 'object' && args !== null ? args : {};
}

export function isToolName(tool: unknown): tool is string {
  return typeof tool === 'string' && tool.length > 0;
}

// The calls of one view that wait for the server; a call over the limit is
// refused, never queued.
export class CallGate {
  private inFlight = 0;

  constructor(private readonly limit = kMaxCallsInFlight) {}

  get count(): number {
    return this.inFlight;
  }

  tryEnter(): boolean {
    if (this.inFlight >= this.limit) return false;
    this.inFlight += 1;
    return true;
  }

  leave(): void {
    if (this.inFlight > 0) this.inFlight -= 1;
  }
}

// The text of a failed ui-call reply: the server's `error`, else its status.
export function failedCallText(status: number, body: unknown): string {
  if (typeof body === 'object' && body !== null) {
    const error = (body as { error?: unknown }).error;
    if (typeof error === 'string' && error) return error;
  }
  return `服务端返回 ${status}`;
}

// The browser window name of a plugin, one window per plugin.
export function windowName(key: string): string {
  return `quarn-plugin-${key.replace(/[^A-Za-z0-9_-]/g, '_')}`;
}

export function pluginWindowUrl(id: string, origin: string): string {
  return new URL(`/plugin-window.html?id=${encodeURIComponent(id)}`, origin).href;
}

// What the "打开" button of a plugin in the list does.
export type OpenAction =
  | { kind: 'inactive'; tooltip: string }
  | { kind: 'page'; tooltip: string }
  | { kind: 'ui_tool'; tooltip: string };

export function openAction(entry: PluginEntry, local: boolean): OpenAction {
  if (!entry.enabled) return { kind: 'inactive', tooltip: '插件已停用' };
  if (entry.ui_entry) return { kind: 'page', tooltip: '打开插件页面' };
  if (entry.ui_tool) {
    if (!local) return { kind: 'inactive', tooltip: '这个插件的界面只能在服务所在电脑上打开' };
    return { kind: 'ui_tool', tooltip: '打开插件界面（新窗口）' };
  }
  return { kind: 'inactive', tooltip: '这个插件没有页面' };
}
