import { afterEach, describe, expect, it, vi } from 'vitest';
import { openPlugin, requestWindow } from '../../src/plugin-open';

interface FakeWindow {
  location: { origin: string };
  open: ReturnType<typeof vi.fn>;
  webkit?: { messageHandlers: { quarnWindow: { postMessage: ReturnType<typeof vi.fn> } } };
}

// A browser window with only what the window request touches.
function fakeWindow(opened: object | null, launcher = false): FakeWindow {
  const w: FakeWindow = { location: { origin: 'http://127.0.0.1:8620' }, open: vi.fn(() => opened) };
  if (launcher) w.webkit = { messageHandlers: { quarnWindow: { postMessage: vi.fn() } } };
  vi.stubGlobal('window', w);
  return w;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('window request', () => {
  it('under the launcher posts key, absolute url and title, and opens no browser window', () => {
    const w = fakeWindow(null, true);
    expect(requestWindow('a.b', '/plugin-window.html?id=a.b', '演示')).toBe(true);
    expect(w.webkit!.messageHandlers.quarnWindow.postMessage).toHaveBeenCalledWith({
      key: 'a.b',
      url: 'http://127.0.0.1:8620/plugin-window.html?id=a.b',
      title: '演示',
    });
    expect(w.open).not.toHaveBeenCalled();
  });

  it('in a browser opens one named window per plugin, without an opener, focused', () => {
    const opened = { opener: {} as unknown, focus: vi.fn() };
    const w = fakeWindow(opened);
    expect(requestWindow('a.b', 'http://127.0.0.1:9000/ui', '演示')).toBe(true);
    expect(w.open).toHaveBeenCalledWith('http://127.0.0.1:9000/ui', 'quarn-plugin-a_b');
    expect(opened.opener).toBeNull();
    expect(opened.focus).toHaveBeenCalled();
  });

  it('reports a blocked window', () => {
    fakeWindow(null);
    expect(requestWindow('a', '/x', 'A')).toBe(false);
  });
});

describe('opening a plugin page from the list', () => {
  const entry = { id: 'a.b', name: '演示', version: '1', enabled: true, ui_entry: 'web/index.html' };

  it('falls back to the console view when no window opens', async () => {
    const w = fakeWindow(null);
    const showInConsole = vi.fn();
    await openPlugin(entry, true, { showInConsole });
    expect(w.open).toHaveBeenCalledWith('http://127.0.0.1:8620/plugin-window.html?id=a.b', 'quarn-plugin-a_b');
    expect(showInConsole).toHaveBeenCalledWith('a.b');
  });

  it('does nothing for a disabled plugin', async () => {
    const w = fakeWindow({ opener: null, focus: vi.fn() });
    const showInConsole = vi.fn();
    await openPlugin({ ...entry, enabled: false }, true, { showInConsole });
    expect(w.open).not.toHaveBeenCalled();
    expect(showInConsole).not.toHaveBeenCalled();
  });
});
