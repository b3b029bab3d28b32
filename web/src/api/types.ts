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

export interface CcpCheck {
  code: string;
  label: string;
  limit: string;
  ref?: string;
  ok: boolean;
}

export interface Panels {
  default_selected_unit?: string;
  kpis: KpiItem[];
  trend?: TrendConfig;
  table?: TableConfig;
  batch_steps?: BatchStep[];
  ccp_checks?: CcpCheck[];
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

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface LayoutZone {
  id: string;
  name: string;
  rect: Rect;
  count?: number;
}

export interface LayoutGroup {
  id: string;
  kind: string;
  note: string;
  rect: Rect;
  in_header_x: number;
  out_header_x: number;
  members: { id: string; rect: Rect }[];
}

export interface LayoutBusbar {
  id: string;
  label: string;
  kind: string;
  color: string;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface LayoutNode {
  id: string;
  unit: Unit;
  style: string;
  rect: Rect;
}

export interface LayoutEdge {
  id: string;
  from: string;
  to: string;
  medium: string;
  kind: string;
  color: string;
  label: string;
  bidirectional: boolean;
  voltage_kv?: number | null;
  points_xy: [number, number][];
  data_points: PointDef[];
}

export interface LayoutTerminal {
  id: string;
  side: 'in' | 'out' | string;
  label: string;
  x: number;
  y: number;
  color: string;
}

export interface ScreenLayout {
  archetype: string;
  stage: { width: number; height: number };
  zones: LayoutZone[];
  groups: LayoutGroup[];
  busbars: LayoutBusbar[];
  nodes: LayoutNode[];
  edges: LayoutEdge[];
  terminals: LayoutTerminal[];
  fallback_note: string;
  geometry: { ok: boolean; node_count: number; edge_count: number; errors: string[]; warnings: string[] };
}

export interface SymbolResolution {
  url: string | null;
  source: 'explicit' | 'keyword' | 'kind_fallback' | 'equipment_fallback' | 'none' | string;
  symbol_name: string | null;
  missed: boolean;
}

export interface ScreenReply {
  screen: Screen;
  archetype_desc: string;
  layout: ScreenLayout;
  symbols: Record<string, SymbolResolution>;
  snapshot: ScreenLive;
}

export interface DeleteCheck {
  screen_id: string;
  title: string;
  unit_count: number;
  point_count: number;
  used_tag_count: number;
  referenced_by_screens: { screen_id: string; screen_title: string; unit_id: string; unit_name: string }[];
  child_screens: { screen_id: string; screen_title: string }[];
  alarm_rules: { id: string; name: string; tag: string }[];
  oee_equipments: { id: string; device_name: string }[];
}

export interface ScreenDeleteResult {
  ok: boolean;
  deleted_id: string;
  title: string;
  backup_snapshot: string | null;
  removed_alarm_rules: number;
  removed_oee_equipments: number;
  cleaned_screen_refs: number;
}

// Alarms

export type Severity = 'critical' | 'high' | 'medium' | 'low';

export interface AlarmSnapshotEntry {
  tag: string;
  label: string;
  value: PointValue;
  unit: string;
  quality: PointQuality;
}

export interface ActiveAlarm {
  id: string;
  rule_id: string;
  rule_name: string;
  tag: string;
  device_screen_id: string | null;
  device_unit_id: string | null;
  device_name: string;
  group: string;
  severity: Severity | string;
  condition: string;
  message: string;
  trigger_value: number | null;
  current_value: number | null;
  limit_value: number | null;
  unit: string;
  triggered_at: string;
  triggered_at_ms: number;
  acknowledged: boolean;
  ack_by: string;
  ack_at: string;
  ack_note: string;
  snapshot: AlarmSnapshotEntry[];
  notify_due: boolean;
  notified_at: string;
}

export interface AlarmShelve {
  rule_id: string;
  rule_name: string;
  shelved_by: string;
  reason: string;
  shelved_at: string;
  expires_at: string;
  expires_at_ms: number;
}

export interface AlarmSummary {
  active: number;
  unacked: number;
  critical: number;
  high: number;
  medium: number;
  low: number;
  shelved: number;
  history_total: number;
  rule_total: number;
}

export interface ActiveAlarms {
  alarms: ActiveAlarm[];
  shelves: AlarmShelve[];
  summary: AlarmSummary;
  rules_error?: string;
  read_only: boolean;
}

export interface AlarmHistoryRecord {
  id: string | number;
  rule_id: string;
  rule_name: string;
  tag: string;
  device_name: string;
  group: string;
  severity: string;
  condition: string;
  message: string;
  trigger_value: number | null;
  recover_value: number | null;
  limit_value: number | null;
  unit: string;
  triggered_at: string;
  recovered_at: string;
  duration_sec: number;
  duration_min: number;
  duration_hour: number;
  recover_reason: string;
  acknowledged: boolean;
  ack_by: string;
  ack_at: string;
  ack_note: string;
  snapshot: AlarmSnapshotEntry[];
}

export interface AlarmRule {
  id: string;
  name: string;
  tag: string;
  condition: 'high' | 'low' | 'equal' | 'not_equal' | string;
  threshold: number;
  deadband: number;
  delay_sec: number;
  severity: Severity | string;
  group: string;
  message: string;
  enabled: boolean;
  device_screen_id?: string;
  device_unit_id?: string;
  device_name: string;
  suppress_statuses: string[];
  snapshot_tags: string[];
  notify_after_min: number;
  notify_cooldown_min: number;
}

export interface AlarmRuleList {
  rules: AlarmRule[];
  shelves: AlarmShelve[];
  devices: unknown[];
  default_suppress_statuses: string[];
  read_only: boolean;
}

// Tags

export interface TagReference {
  [key: string]: unknown;
}

export interface TagDef {
  name: string;
  desc: string;
  group: string;
  kind: string;
  data_type: string;
  access: string;
  unit: string;
  lo?: number;
  hi?: number;
  sp?: number;
  scale: number;
  offset: number;
  decimals?: number;
  channel_id: string;
  device: string;
  address: string;
  poll_interval_ms: number;
  collect_mode: string;
  expression: string;
  initial_value?: PointValue;
}

export interface TagView extends TagDef {
  live: { name: string; value: PointValue; quality: PointQuality; updated_at: string; source: string };
  references: TagReference[];
  used: boolean;
  collect_policy?: { mode: string; effective: string; reason: string };
}

export interface TagsOverview {
  tags: TagView[];
  system_tags: TagView[];
  channels: { id: string; name: string; kind: string; protocol: string; enabled: boolean; online: boolean; address_hint: string }[];
  default_channel_id: string;
  groups: string[];
  summary: { total: number; used: number; unused: number; io: number; internal: number; calc: number; system: number; bad_quality: number };
  allowed_poll_intervals_ms: number[];
  read_only: boolean;
}

export interface ImportRowAction {
  tag: string;
  action: string;
  blocked: boolean;
  reason: string;
  references: TagReference[];
}

export interface ImportSummary {
  mode: string;
  added: number;
  updated: number;
  removed: number;
  total: number;
}

export interface ImportRowError {
  sheet: string;
  row: number;
  field: string;
  message: string;
}

export interface BatchRenamePreview {
  ok: boolean;
  items: { old_name: string; new_name: string; ref_count: number; error: string }[];
  total_refs_affected: number;
}

// History

export interface HistoryPoint {
  ts_ms: number;
  time: string;
  value: number | null;
  min?: number;
  max?: number;
  quality: PointQuality;
  samples: number;
  is_boundary: boolean;
}

export interface HistorySeries {
  tag: string;
  label: string;
  unit: string;
  raw_count: number;
  downsampled: boolean;
  points: HistoryPoint[];
  stats: { min: number | null; max: number | null; avg: number | null; latest: number | null; good_count: number; bad_count: number; good_ratio: number };
  lo?: number;
  hi?: number;
}

export interface HistoryQueryReply {
  start_ms: number;
  end_ms: number;
  series: HistorySeries[];
  read_only: boolean;
}

export interface HistoryStorage {
  day_files: number;
  total_bytes: number;
  total_rows: number;
  earliest_day: string | null;
  latest_day: string | null;
  retention_days: number;
}

export interface HistoryConfig {
  groups: { id: string; name: string; enabled: boolean; tags: string[] }[];
  storage: HistoryStorage;
  tags: { name: string; desc: string; unit: string; group: string; is_numeric: boolean }[];
  config_error?: string;
  read_only: boolean;
}

// Equipment statistics

export interface OeeEquipmentStat {
  equipment_id: string;
  screen_id: string;
  unit_id: string;
  device_name: string;
  shift_date: string;
  shift_id: string;
  shift_name: string;
  current_status: string;
  run_sec: number;
  stop_sec: number;
  alarm_sec: number;
  standby_sec: number;
  changeover_sec: number;
  maint_sec: number;
  offline_sec: number;
  total_sec: number;
  alarm_count: number;
  actual_output: number;
  planned_output: number;
  availability: number;
  performance?: number | null;
  quality_rate: number;
  oee: number;
  achievement_rate?: number | null;
}

export interface OeeSegment {
  equipment_id: string;
  screen_id: string;
  unit_id: string;
  device_name: string;
  status: string;
  start_ms: number;
  end_ms: number;
  start_time: string;
  end_time: string;
  duration_sec: number;
  shift_date: string;
  shift_id: string;
  shift_name: string;
}

export interface OeeTotals {
  equipment_count: number;
  running_now: number;
  alarm_now: number;
  availability: number;
  performance?: number | null;
  quality_rate: number;
  oee: number;
  achievement_rate?: number | null;
  total_run_sec: number;
  total_stop_sec: number;
  total_alarm_sec: number;
  total_output: number;
  total_planned_output: number;
}

export interface OeeSummary extends Partial<OeeTotals> {
  date: string;
  shift_id: string;
  shift_name: string;
  screen_id: string;
  shifts: { id: string; name: string; start_time: string; end_time: string }[];
  overview?: OeeTotals;
  equipments: OeeEquipmentStat[];
  daily_trend: unknown[];
  recent_segments: OeeSegment[];
  screens: { id: string; title: string; equipment_count: number }[];
  config_error?: string;
  read_only: boolean;
}
