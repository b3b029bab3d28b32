// The JSON the server sends, with the keys it writes.

export type PointValue = boolean | number | string | null;

export type PointQuality =
  | 'not_inited'
  | 'good'
  | 'uncertain'
  | 'not_exist'
  | 'not_format'
  | 'device_disconnect'
  | 'bad';

export interface Health {
  name: string;
  version: string;
  read_only: boolean;
  screen_count: number;
  datasource_mode: 'sim' | 'ulto' | string;
  active_alarm_count: number;
  uptime_sec: number;
  service_mode: string;
  pid: number;
  platform: string;
  data_dir: string;
}

export interface ScreenSummary {
  id: string;
  title: string;
  subtitle: string;
  archetype: string;
  unit_count: number;
  point_count: number;
  theme: string;
}

export interface PointDef {
  id: string;
  label: string;
  value: PointValue;
  unit: string;
  sp?: number;
  lo?: number;
  hi?: number;
  kind: string;
  tag?: string;
  access: 'read_only' | 'read_write';
}

export interface Unit {
  id: string;
  name: string;
  kind: string;
  code?: string;
  role?: string;
  zone?: string;
  lane?: string;
  order?: number;
  status: string;
  phase?: string;
  verdict?: string;
  target_screen_id?: string;
  voltage_kv?: number;
  points: PointDef[];
}

export interface Zone {
  id: string;
  name: string;
  lane?: string;
}

export interface Group {
  id: string;
  kind: string;
  members: string[];
  note?: string;
}

export interface Link {
  from: string;
  to: string;
  label?: string;
  points?: PointDef[];
}

export interface KpiItem {
  label: string;
  ref?: string;
  value?: unknown;
  unit: string;
}

export interface TrendConfig {
  title: string;
  series: string[];
}

export interface TableConfig {
  title: string;
  columns: string[];
  rows: string[][];
}

export interface BatchStep {
  name: string;
  status: string;
  duration?: string;
}

export interface Panels {
  default_selected_unit?: string;
  kpis: KpiItem[];
  trend?: TrendConfig;
  table?: TableConfig;
  batch_steps?: BatchStep[];
}

export interface Screen {
  schema: string;
  id: string;
  title: string;
  subtitle: string;
  archetype: string;
  scope: string;
  zones: Zone[];
  units: Unit[];
  groups: Group[];
  links: Link[];
  panels: Panels;
  parent_screen_id?: string;
}

export interface LiveComm {
  mode: string;
  label: string;
  online: boolean;
  detail: string;
  bound_count: number;
  bad_count: number;
}

export interface LivePoint {
  id: string;
  label: string;
  value: PointValue;
  unit: string;
  sp?: number | null;
  lo?: number | null;
  hi?: number | null;
  delta?: number | null;
  tag: string;
  source: string;
  quality: PointQuality;
  access: 'read_only' | 'read_write';
  updated_at: string;
  alarm: string | null;
}

export interface LiveUnit {
  id: string;
  status: string;
  has_alarm: boolean;
  phase: string;
  verdict: string;
}

export interface LiveAlarm {
  point_id: string;
  owner_id: string;
  owner_name: string;
  label: string;
  value: number | null;
  unit: string;
  limit: number | null;
  level: string;
  text: string;
}

export interface TrendSample {
  t: string;
  v: number | null;
}

export interface ScreenLive {
  timestamp: string;
  tick: number;
  comm: LiveComm;
  points: Record<string, LivePoint>;
  units: Record<string, LiveUnit>;
  alarms: LiveAlarm[];
  trends: Record<string, TrendSample[]>;
}

export interface ScreenReply {
  screen: Screen;
  archetype_desc: string;
  snapshot: ScreenLive;
}
