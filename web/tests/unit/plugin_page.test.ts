import { describe, expect, it } from 'vitest';
import {
  CallGate,
  callArguments,
  failedCallText,
  frameSrc,
  hostState,
  openAction,
  pluginWindowUrl,
  windowName,
  type PluginEntry,
} from '../../src/rules/plugin_page';

function plugin(fields: Partial<PluginEntry> = {}): PluginEntry {
  return { id: 'p', name: '演示', version: '1.0.0', enabled: true, ui_entry: null, ui_tool: null, ...fields };
}

describe('host view state', () => {
  it.each([
    { name: 'no such entry', entries: [plugin({ id: 'q' })], title: '没有这个插件', text: '插件「p」没装，或者已经卸载了。' },
    {
      name: 'only a UI tool',
      entries: [plugin({ ui_tool: 'open' })],
      title: '「演示」的界面在新窗口打开',
      text: '界面由插件自己的本机服务提供。回到插件列表点「打开」，会在新窗口里打开。',
    },
    {
      name: 'only a UI tool, disabled',
      entries: [plugin({ ui_tool: 'open', enabled: false })],
      title: '「演示」的界面在新窗口打开',
      text: '界面由插件自己的本机服务提供。回到插件列表点「打开」，会在新窗口里打开。',
    },
    { name: 'a page, disabled', entries: [plugin({ ui_entry: 'web/index.html', enabled: false })], title: '「演示」已停用', text: '回到插件列表把它启用后再打开。' },
    { name: 'neither', entries: [plugin()], title: '「演示」没有页面', text: '这个插件只提供工具、技能或快捷问，没有自己的页面。' },
  ])('$name', ({ entries, title, text }) => {
    expect(hostState('p', entries)).toMatchObject({ kind: 'message', title, text });
  });

  it('a page of an enabled plugin, also with a UI tool, is framed', () => {
    const entry = plugin({ ui_entry: 'web/index.html', ui_tool: 'open' });
    expect(hostState('p', [entry])).toEqual({ kind: 'frame', entry });
  });

  it('a failed list shows its error text', () => {
    expect(hostState('p', null, '连接中断')).toMatchObject({ title: '打开插件页面失败', text: '连接中断' });
  });

  it('the frame is loaded with the final slash, and a reload adds the time', () => {
    expect(frameSrc('a b')).toBe('/api/plugins/a%20b/ui/');
    expect(frameSrc('p', 1700000000123)).toBe('/api/plugins/p/ui/?t=1700000000123');
  });
});

describe('page calls', () => {
  it.each([
    { name: 'an object', args: { a: 1 }, sent: { a: 1 } },
    { name: 'an array', args: [1, 2], sent: [1, 2] },
    { name: 'null', args: null, sent: {} },
    { name: 'missing', args: undefined, sent: {} },
    { name: 'a string', args: 'x', sent: {} },
    { name: 'a number', args: 3, sent: {} },
  ])('arguments as $name', ({ args, sent }) => {
    expect(callArguments(args)).toEqual(sent);
  });

  it('eight calls are in flight at most; one that ends lets the next in', () => {
    const gate = new CallGate();
    const entered = Array.from({ length: 9 }, () => gate.tryEnter());
    expect(entered).toEqual([true, true, true, true, true, true, true, true, false]);
    gate.leave();
    expect(gate.tryEnter()).toBe(true);
    expect(gate.tryEnter()).toBe(false);
  });

  it('a count never goes below zero', () => {
    const gate = new CallGate(1);
    gate.leave();
    expect(gate.tryEnter()).toBe(true);
    expect(gate.tryEnter()).toBe(false);
  });

  it.each([
    { name: 'the server text', status: 403, body: { error: '工具「写」会改东西' }, text: '工具「写」会改东西' },
    { name: 'an empty text', status: 502, body: { error: '' }, text: '服务端返回 502' },
    { name: 'not JSON', status: 500, body: null, text: '服务端返回 500' },
  ])('a failed reply gives $name', ({ status, body, text }) => {
    expect(failedCallText(status, body)).toBe(text);
  });
});

describe('opening from the plugin list', () => {
  it.each([
    { name: 'disabled', entry: plugin({ enabled: false, ui_entry: 'web/i.html' }), local: true, kind: 'inactive', tooltip: '插件已停用' },
    { name: 'a page', entry: plugin({ ui_entry: 'web/i.html' }), local: false, kind: 'page', tooltip: '打开插件页面' },
    { name: 'a page and a UI tool', entry: plugin({ ui_entry: 'web/i.html', ui_tool: 't' }), local: false, kind: 'page', tooltip: '打开插件页面' },
    { name: 'a UI tool, remote', entry: plugin({ ui_tool: 't' }), local: false, kind: 'inactive', tooltip: '这个插件的界面只能在服务所在电脑上打开' },
    { name: 'a UI tool, local', entry: plugin({ ui_tool: 't' }), local: true, kind: 'ui_tool', tooltip: '打开插件界面（新窗口）' },
  ])('$name', ({ entry, local, kind, tooltip }) => {
    expect(openAction(entry, local)).toEqual({ kind, tooltip });
  });

  it.each([
    { key: 'a.b', name: 'quarn-plugin-a_b' },
    { key: 'Ab_9-x', name: 'quarn-plugin-Ab_9-x' },
    { key: '天气 插件/1', name: 'quarn-plugin-______1' },
  ])('window name of $key', ({ key, name }) => {
    expect(windowName(key)).toBe(name);
  });

  it('the plugin window address is absolute on the console origin', () => {
    expect(pluginWindowUrl('a.b', 'http://127.0.0.1:8620')).toBe('http://127.0.0.1:8620/plugin-window.html?id=a.b');
  });
});
