import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../../src/rules/markdown';
import {
  cardActionable,
  endOfStream,
  foldEvent,
  frameHeight,
  frameMessage,
  kStreamCut,
  pageContextOf,
  readEventStream,
  readTitleOverrides,
  renamed,
  sessionTitle,
  startTurn,
  type ChatEvent,
  type PlanCard,
} from '../../src/rules/chat';

const card: PlanCard = {
  plan_id: 'p-1',
  action: 'save_screen',
  summary: '新建画面',
  items: ['screen new-line'],
  warnings: [],
  blocked: false,
  status: 'pending',
  result_text: '',
};

const fold = (events: ChatEvent[], from = startTurn(null)) => events.reduce(foldEvent, from);

describe('reading the reply stream', () => {
  it('gives whole events only and keeps an unfinished one for the next chunk', () => {
    const a = readEventStream('data: {"type":"delta","text":"你"}\n\ndata: {"type":"del');
    expect(a.events).toEqual([{ type: 'delta', text: '你' }]);
    const b = readEventStream(a.rest + 'ta","text":"好"}\n\n');
    expect(b.events).toEqual([{ type: 'delta', text: '好' }]);
    expect(b.rest).toBe('');
  });

  it.each([
    ['a keep-alive comment', ':\n\n'],
    ['an event that is not JSON', 'data: {oops\n\n'],
    ['a JSON value without a type', 'data: {"text":"x"}\n\n'],
    ['a JSON array', 'data: [1]\n\n'],
    ['the "{}" of an event the server could not write', 'data: {}\n\n'],
  ])('skips %s', (_name, text) => {
    const r = readEventStream(text + 'data: {"type":"delta","text":"x"}\n\n');
    expect(r.events).toEqual([{ type: 'delta', text: 'x' }]);
  });

  it('reads CRLF line ends', () => {
    expect(readEventStream('data: {"type":"error","message":"m"}\r\n\r\n').events).toEqual([
      { type: 'error', message: 'm' },
    ]);
  });
});

describe('folding the events of a turn', () => {
  it('builds the reply from session, deltas, a tool step, a card and a widget, then done', () => {
    const s = fold([
      { type: 'session', session_id: 's-1', title: '新建画面' },
      { type: 'delta', text: '好的，' },
      { type: 'tool_start', call_id: 'c1', name: 'quarn_plan_change', title: '生成变更计划' },
      { type: 'tool_done', call_id: 'c1', name: 'quarn_plan_change', title: '生成变更计划', ok: true, summary: '预检通过' },
      { type: 'plan_card', card },
      { type: 'widget', widget: { id: 'w1', title: '图' } },
      { type: 'delta', text: '请确认。' },
      { type: 'done', session_id: 's-1', content: '好的，请确认。', rounds: 2, stopped: false },
    ]);
    expect(s.sessionId).toBe('s-1');
    expect(s.title).toBe('新建画面');
    expect(s.finished).toBe(true);
    expect(s.reply.content).toBe('好的，请确认。');
    expect(s.reply.tool_steps).toEqual([
      { call_id: 'c1', name: 'quarn_plan_change', title: '生成变更计划', ok: true, summary: '预检通过' },
    ]);
    expect(s.reply.plan_cards).toEqual([card]);
    expect(s.reply.widgets).toEqual([{ id: 'w1', title: '图' }]);
  });

  it('shows a started step as running and matches each done to its own call', () => {
    const started = fold([
      { type: 'tool_start', call_id: 'a', name: 't', title: 'A' },
      { type: 'tool_start', call_id: 'b', name: 't', title: 'B' },
    ]);
    expect(started.reply.tool_steps!.map((x) => x.running)).toEqual([true, true]);
    const s = fold([{ type: 'tool_done', call_id: 'b', name: 't', title: 'B', ok: false, summary: '失败' }], started);
    expect(s.reply.tool_steps!.map((x) => [x.call_id, x.running ?? false, x.ok])).toEqual([
      ['a', true, false],
      ['b', false, false],
    ]);
  });

  it('keeps the streamed text when done carries none, and notes a stop', () => {
    const s = fold([
      { type: 'delta', text: '半句' },
      { type: 'done', session_id: '', content: '', rounds: 1, stopped: true },
    ], startTurn('s-9'));
    expect(s.reply.content).toBe('半句');
    expect(s.stopped).toBe(true);
    expect(s.sessionId).toBe('s-9');
  });

  it.each([
    { label: 'text was shown: it stays, marked stopped', deltas: ['已经写出', '的一半'], content: '已按要求停止本轮回答。', want: '已经写出的一半', marked: true },
    { label: 'nothing was shown: the turn\'s own answer', deltas: [], content: '已按要求停止本轮回答。', want: '已按要求停止本轮回答。', marked: undefined },
  ])('a stopped turn whose $label', ({ deltas, content, want, marked }) => {
    const s = fold([
      ...deltas.map((text) => ({ type: 'delta' as const, text })),
      { type: 'done', session_id: 's', content, rounds: 1, stopped: true },
    ]);
    expect(s.reply.content).toBe(want);
    expect(s.reply.stopped).toBe(marked);
  });

  it('ends on an error with the message inline and no step left running', () => {
    const s = fold([
      { type: 'tool_start', call_id: 'a', name: 't', title: 'A' },
      { type: 'error', message: '模型服务无响应' },
    ]);
    expect(s.finished).toBe(true);
    expect(s.reply.error).toBe('模型服务无响应');
    expect(s.reply.tool_steps![0].running).toBe(false);
  });

  it('leaves the state it was given unchanged', () => {
    const before = startTurn(null);
    foldEvent(before, { type: 'delta', text: 'x' });
    foldEvent(before, { type: 'tool_start', call_id: 'a', name: 't', title: 'A' });
    expect(before.reply.content).toBe('');
    expect(before.reply.tool_steps).toEqual([]);
  });

  it('reports a stream cut before its last event, and only then', () => {
    expect(endOfStream(fold([{ type: 'delta', text: 'x' }])).reply.error).toBe(kStreamCut);
    const done = fold([{ type: 'done', session_id: 's', content: 'x', rounds: 1, stopped: false }]);
    expect(endOfStream(done).reply.error).toBeUndefined();
  });
});

describe('plan card buttons', () => {
  it.each([
    ['pending', false, true],
    ['pending', true, false],
    ['applied', false, false],
    ['expired', false, false],
    ['cancelled', false, false],
  ])('status %s, blocked %s: actionable %s', (status, blocked, want) => {
    expect(cardActionable({ ...card, status, blocked })).toBe(want);
  });
});

describe('page context', () => {
  it('names the screen the user came from, with its title and selected unit', () => {
    expect(
      pageContextOf({ path: '/screens/line-a?view=2d', screenId: 'line-a', screenTitle: '一号线', selectedUnit: 'filler' }, 3),
    ).toEqual({
      route: '/screens/line-a?view=2d',
      screen_id: 'line-a',
      screen_title: '一号线',
      selected_unit: 'filler',
      active_alarm_count: 3,
    });
  });

  it.each([
    ['no page seen yet, alarms unknown', null, null, { route: '' }],
    ['a page that is no screen', { path: '/alarms', screenTitle: 'stale' }, 0, { route: '/alarms', active_alarm_count: 0 }],
    ['a screen with no unit selected', { path: '/screens/x', screenId: 'x', selectedUnit: null }, null, { route: '/screens/x', screen_id: 'x' }],
  ])('%s', (_name, seen, alarms, want) => {
    expect(pageContextOf(seen, alarms)).toEqual(want);
  });
});

describe('messages of a drawing frame', () => {
  const frame = { name: 'the frame window' };
  const other = { name: 'another window' };

  it.each([
    ['an object from the frame', frame, { tessalyWidgetHeight: 300 }, true],
    ['an object from another window', other, { tessalyWidgetHeight: 300 }, false],
    ['a message with no source', null, { tessalyWidgetHeight: 300 }, false],
    ['a string from the frame', frame, '{"tessalyWidgetHeight":300}', false],
    ['a number from the frame', frame, 300, false],
    ['null from the frame', frame, null, false],
    ['an array from the frame', frame, [300], false],
  ])('%s: accepted %s', (_name, source, data, accepted) => {
    expect(frameMessage(source, frame, data) !== null).toBe(accepted);
  });

  it('accepts nothing before the frame has a window', () => {
    expect(frameMessage(undefined, undefined, {})).toBeNull();
    expect(frameMessage(null, null, {})).toBeNull();
  });

  it.each([
    [{ tessalyWidgetHeight: 321.2 }, 322],
    [{ tessalyWidgetHeight: 5 }, 60],
    [{ tessalyWidgetHeight: 99999 }, 1600],
    [{ tessalyWidgetHeight: 0 }, null],
    [{ tessalyWidgetHeight: '300' }, null],
    [{ tessalyWidgetHeight: Number.NaN }, null],
    [{ other: 1 }, null],
  ])('height of %j is %s', (data, want) => {
    expect(frameHeight(data)).toBe(want);
  });
});

describe('session names', () => {
  it('a rename shows over the server title, and an empty one brings the server title back', () => {
    let t = renamed({}, 's-1', '  周报   草稿 ');
    expect(sessionTitle(t, 's-1', '新对话')).toBe('周报 草稿');
    expect(sessionTitle(t, 's-2', '别的')).toBe('别的');
    t = renamed(t, 's-1', '   ');
    expect(sessionTitle(t, 's-1', '新对话')).toBe('新对话');
  });

  it.each([
    ['nothing stored', null, {}],
    ['broken text', '{', {}],
    ['an array', '["a"]', {}],
    ['mixed entries', '{"s-1":"甲","s-2":3,"s-3":"  "}', { 's-1': '甲' }],
  ])('reads %s', (_name, stored, want) => {
    expect(readTitleOverrides(stored)).toEqual(want);
  });
});

describe('renderMarkdown', () => {
  const cases: { label: string; source: string; html: string }[] = [
    { label: 'emphasis, code and a link', source: '**粗** *斜* `a<b` [文档](https://example.com/x)', html: '<p><strong>粗</strong> <em>斜</em> <code>a&lt;b</code> <a href="https://example.com/x" target="_blank" rel="noopener noreferrer">文档</a></p>' },
    { label: 'raw HTML stays text', source: '<img src=x onerror="alert(1)">', html: '<p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</p>' },
    { label: 'a javascript: link is not a link', source: '[x](javascript:alert(1))', html: '<p>[x](javascript:alert(1))</p>' },
    { label: 'lists and a heading', source: '## 步骤\n1. 停泵\n2. 关阀\n\n- 甲\n- 乙', html: '<h4>步骤</h4><ol><li>停泵</li><li>关阀</li></ol><ul><li>甲</li><li>乙</li></ul>' },
    { label: 'fenced code keeps its lines unformatted', source: '```\n**x**\n<b>\n```', html: '<pre><code>**x**\n&lt;b&gt;</code></pre>' },
    { label: 'a table', source: '| 点 | 值 |\n|---|---|\n| LT | 3 |', html: '<table><thead><tr><th>点</th><th>值</th></tr></thead><tbody><tr><td>LT</td><td>3</td></tr></tbody></table>' },
    { label: 'lines of a paragraph and a quote', source: '一\n二\n\n> 引用', html: '<p>一<br>二</p><blockquote>引用</blockquote>' },
  ];
  it.each(cases)('$label', ({ source, html }) => {
    expect(renderMarkdown(source)).toBe(html);
  });
});
