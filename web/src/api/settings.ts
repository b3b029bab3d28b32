// The calls of the settings page and the plugin list.

import { request } from './client';
import type {
  BackupSettings,
  ClientInfo,
  ModelView,
  PluginPlan,
  PluginSource,
  SaveModelBody,
  UpdateStatus,
} from '../rules/settings';
import type { PluginEntry } from '../rules/plugin_page';

const enc = encodeURIComponent;

// Model connection
export const fetchModel = () => request<ModelView>('/api/agent/model');
export const saveModel = (body: SaveModelBody) => request<ModelView>('/api/agent/model', { method: 'PUT', json: body });
export const clearModel = () => request<ModelView>('/api/agent/model', { method: 'DELETE' });
export const probeModel = (body: SaveModelBody) =>
  request<{ ok: boolean; accepts_tools: boolean; message: string }>('/api/agent/model/probe', {
    method: 'POST',
    json: body,
    timeoutMs: 150_000,
  });

// Assistants on this computer
export interface ClientsOverview {
  effective_mcp_url: string;
  clients: ClientInfo[];
}
export interface ClientActionResult {
  message: string;
  clients: ClientInfo[];
}
export const fetchClients = () => request<ClientsOverview>('/api/clients', { timeoutMs: 20_000 });
export const connectClient = (client: string) =>
  request<ClientActionResult>('/api/clients/install', { method: 'POST', json: { client }, timeoutMs: 30_000 });
export const disconnectClient = (client: string) =>
  request<ClientActionResult>('/api/clients/uninstall', { method: 'POST', json: { client }, timeoutMs: 30_000 });
export const launchClient = (client: string) =>
  request<{ message: string }>('/api/clients/launch', { method: 'POST', json: { client }, timeoutMs: 30_000 });

// Backups
export interface BackupEntry {
  name: string;
  [key: string]: unknown;
}
export interface BackupStatus {
  backup_dir: string;
  local: boolean;
  settings: BackupSettings & { last: { at: string; ok: boolean; message: string } | null };
  snapshots: BackupEntry[];
}
export const fetchBackupStatus = () => request<BackupStatus>('/api/backup/status', { timeoutMs: 20_000 });
export const saveBackupConfig = (settings: BackupSettings) =>
  request<unknown>('/api/backup/config', { method: 'PUT', json: settings });
export const runBackup = () => request<unknown>('/api/backup/run', { method: 'POST', timeoutMs: 300_000 });

// Push targets and receiving
export interface PushTarget {
  id: string;
  name: string;
  url: string;
  key_tail: string;
  added_at: string;
}
export interface TargetsView {
  local: boolean;
  targets: PushTarget[];
}
export interface ReceiveView {
  enabled: boolean;
  local: boolean;
  machine: string;
  key?: string;
  key_created_at?: string;
}
export const fetchTargets = () => request<TargetsView>('/api/push/targets');
export const addTarget = (name: string, url: string, key: string) =>
  request<unknown>('/api/push/targets', { method: 'POST', json: { name, url, key } });
export const deleteTarget = (id: string) => request<unknown>(`/api/push/targets/${enc(id)}`, { method: 'DELETE' });
export const testTarget = (id: string) =>
  request<unknown>(`/api/push/targets/${enc(id)}/hello`, { method: 'POST', timeoutMs: 30_000 });
export const fetchReceive = () => request<ReceiveView>('/api/push/receive');
export const setReceive = (enabled: boolean) =>
  request<ReceiveView>('/api/push/receive', { method: 'PUT', json: { enabled } });
export const rotateReceive = () => request<ReceiveView>('/api/push/receive/rotate', { method: 'POST' });

// Updates
export const fetchUpdate = () => request<UpdateStatus>('/api/update');
export const checkUpdate = () => request<UpdateStatus>('/api/update/check', { method: 'POST', timeoutMs: 120_000 });

// Plugins and their sources
export interface PluginInfo extends PluginEntry {
  description: string;
  state_label: string;
  last_error: string | null;
  prev_version: string | null;
  tools: { name: string; title: string; lent: boolean }[];
}
export interface PluginList {
  plugins: PluginInfo[];
  local_manageable: boolean;
  plugins_dir: string;
}
export interface AvailableEntry {
  id: string;
  name: string;
  version: string;
  action: string;
  source_id: string;
  source_name: string;
  local_path: string | null;
  blocked: string | null;
  description: string;
}
export interface SourcesView {
  available: AvailableEntry[];
  local_dirs: string[];
  local_manageable: boolean;
  sources: PluginSource[];
}
export const fetchPlugins = () => request<PluginList>('/api/plugins');
export const setPluginEnabled = (id: string, enabled: boolean) =>
  request<unknown>(`/api/plugins/${enc(id)}/enabled`, { method: 'POST', json: { enabled } });
export const setToolLent = (id: string, tool: string, lent: boolean) =>
  request<unknown>(`/api/plugins/${enc(id)}/tools`, { method: 'POST', json: { tool, lent } });
export const fetchPluginLogs = async (id: string) =>
  (await request<{ lines: string[] }>(`/api/plugins/${enc(id)}/logs?lines=200`)).lines;
export const makePluginPlan = (body: { action: 'install' | 'rollback' | 'uninstall'; path?: string; id?: string }) =>
  request<PluginPlan>('/api/plugins/plan', { method: 'POST', json: body, timeoutMs: 120_000 });
export const applyPluginPlan = (planId: string) =>
  request<{ summary: string }>('/api/plugins/apply', { method: 'POST', json: { plan_id: planId }, timeoutMs: 120_000 });
export const uploadPlugin = async (file: File) =>
  (
    await request<{ path: string }>('/api/plugins/upload', {
      method: 'POST',
      raw: file,
      headers: { 'x-file-name': /^[\x20-\x7e]+$/.test(file.name) ? file.name : 'plugin.zip' },
      timeoutMs: 300_000,
    })
  ).path;
export const downloadPlugin = async (source: string, id: string) =>
  (
    await request<{ path: string }>('/api/plugin-sources/download', {
      method: 'POST',
      json: { source, id },
      timeoutMs: 300_000,
    })
  ).path;
export const fetchSources = (refresh = false) =>
  request<SourcesView>(`/api/plugin-sources${refresh ? '?refresh=true' : ''}`, { timeoutMs: 60_000 });
export const addSource = (name: string, url: string) =>
  request<SourcesView>('/api/plugin-sources', { method: 'POST', json: { name, url }, timeoutMs: 60_000 });
export const removeSource = (sid: string) =>
  request<SourcesView>(`/api/plugin-sources/${enc(sid)}`, { method: 'DELETE', timeoutMs: 60_000 });
export const setSourceEnabled = (sid: string, enabled: boolean) =>
  request<SourcesView>(`/api/plugin-sources/${enc(sid)}/enabled`, { method: 'POST', json: { enabled }, timeoutMs: 60_000 });
export const addLocalDir = (path: string) =>
  request<SourcesView>('/api/plugin-sources/add-local', { method: 'POST', json: { path } });
export const forgetLocalDir = (path: string) =>
  request<SourcesView>('/api/plugin-sources/forget-local', { method: 'POST', json: { path } });
