// Two screens: an overview whose portal card drills into a line screen, and the
// line screen that names the overview as its parent.

export const kOverview = {
  schema: 'halvane/screen-v1',
  id: 'plant',
  title: '全厂总览',
  subtitle: '一期厂区',
  archetype: 'portal',
  zones: [{ id: 'hub', name: '子系统' }],
  units: [
    {
      id: 'line-card',
      name: '一号灌装线',
      kind: 'generic',
      code: 'L1',
      zone: 'hub',
      status: 'run',
      target_screen_id: 'line-a',
      points: [{ id: 'pt-line-output', label: '小时产量', value: 1200, unit: '瓶/h' }],
    },
    {
      id: 'utility-card',
      name: '公用工程',
      kind: 'generic',
      zone: 'hub',
      status: 'stop',
      points: [{ id: 'pt-steam', label: '蒸汽压力', value: 0.6, unit: 'MPa' }],
    },
  ],
  panels: {
    kpis: [
      { label: '今日产量', ref: 'pt-line-output', value: 8600, unit: '瓶' },
      { label: '设备总数', value: 2, unit: '台' },
    ],
    table: { title: '', columns: ['班次', '记录'], rows: [['早班', '正常交接']] },
  },
};

export const kLine = {
  schema: 'halvane/screen-v1',
  id: 'line-a',
  title: '一号灌装线',
  subtitle: '灌装 · 封口',
  archetype: 'assembly',
  zones: [
    { id: 'fill', name: '灌装段' },
    { id: 'seal', name: '封口段' },
  ],
  units: [
    {
      id: 'filler',
      name: '旋转灌装机',
      kind: 'generic',
      code: 'F-01',
      zone: 'fill',
      status: 'run',
      phase: '灌装',
      points: [
        { id: 'pt-fill-speed', label: '灌装速度', value: 320, unit: '瓶/min', lo: 100, hi: 400 },
        { id: 'pt-fill-temp', label: '料液温度', value: 4.5, unit: '°C', hi: 8 },
      ],
    },
    {
      id: 'sealer',
      name: '封口机',
      kind: 'generic',
      code: 'S-01',
      zone: 'seal',
      status: 'run',
      points: [{ id: 'pt-seal-torque', label: '封口扭矩', value: 2.1, unit: 'N·m' }],
    },
  ],
  panels: { kpis: [], trend: { title: '', series: ['pt-fill-speed', 'pt-fill-temp'] } },
  parent_screen_id: 'plant',
};

// A water-treatment process screen: a parallel pump group, a standby pump, a
// bidirectional return line and a link from outside the screen.
export const kProcess = {
  schema: 'halvane/screen-v1',
  id: 'water',
  title: '纯水制备',
  subtitle: '预处理 · 反渗透',
  archetype: 'process',
  zones: [
    { id: 'pre', name: '预处理' },
    { id: 'ro', name: '反渗透' },
  ],
  units: [
    {
      id: 'tank',
      name: '原水箱',
      kind: 'tank',
      code: 'T-101',
      zone: 'pre',
      status: 'run',
      points: [{ id: 'pt-tank-level', label: '液位', value: 62, unit: '%', lo: 20, hi: 90 }],
    },
    {
      id: 'pump-a',
      name: '原水泵A',
      kind: 'pump',
      code: 'P-101A',
      zone: 'pre',
      status: 'run',
      points: [{ id: 'pt-pump-a-flow', label: '流量', value: 18.5, unit: 'm³/h' }],
    },
    {
      id: 'pump-b',
      name: '原水泵B',
      kind: 'pump',
      code: 'P-101B',
      zone: 'pre',
      role: 'standby',
      status: 'stop',
      points: [{ id: 'pt-pump-b-flow', label: '流量', value: 0, unit: 'm³/h' }],
    },
    {
      id: 'filter',
      name: '多介质过滤器',
      kind: 'filter',
      code: 'F-201',
      zone: 'ro',
      status: 'run',
      points: [{ id: 'pt-filter-dp', label: '压差', value: 0.05, unit: 'MPa', hi: 0.12 }],
    },
    {
      id: 'ro',
      name: '反渗透装置',
      kind: 'station',
      code: 'RO-301',
      zone: 'ro',
      status: 'run',
      points: [{ id: 'pt-ro-cond', label: '产水电导', value: 8.2, unit: 'μS/cm', hi: 15 }],
    },
  ],
  groups: [{ id: 'feed-pumps', kind: 'parallel', members: ['pump-a', 'pump-b'], note: '原水泵组' }],
  links: [
    { from: '@市政来水', to: 'tank', medium: 'water', label: '市政来水' },
    { from: 'tank', to: 'pump-a', medium: 'water' },
    { from: 'tank', to: 'pump-b', medium: 'water' },
    { from: 'pump-a', to: 'filter', medium: 'water' },
    { from: 'pump-b', to: 'filter', medium: 'water' },
    { from: 'filter', to: 'ro', medium: 'water', direction: 'bidirectional', label: '反洗' },
  ],
  panels: { kpis: [] },
};
