// The real server over a seeded temporary data directory, and a headless
// Debian chromium driven through playwright-core.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser } from 'playwright-core';

const kStartLine = /已启动（模式 console）：http:\/\/127\.0\.0\.1:(\d+)/;

export function requireEnv(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest or tests/e2e/run.sh)`);
  return v;
}

export class TempData {
  readonly root = mkdtempSync(join(tmpdir(), 'halvane-e2e-'));
  readonly dataDir = join(this.root, 'data');

  writeScreen(screen: { id: string }): void {
    const dir = join(this.dataDir, 'project', 'screens', screen.id);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'screen.json'), JSON.stringify(screen, null, 2));
  }

  // A project file such as tags.json or oee.json, written before the server starts.
  writeProject(name: string, value: unknown): void {
    const dir = join(this.dataDir, 'project');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, name), JSON.stringify(value, null, 2));
  }

  tempDir(): string {
    const dir = join(this.root, 'tmp');
    mkdirSync(dir, { recursive: true });
    return dir;
  }

  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

export class Server {
  private child: ChildProcess | null = null;
  private stderr = '';
  port = 0;
  // Further environment of the program, e.g. to keep its fetches on loopback.
  env: Record<string, string> = {};
  // The program to start; the build's unless a test runs a copy of it.
  bin = '';

  constructor(private readonly data: TempData) {}

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  // Port 0 at first; a restart asks for the port it had, so pages reconnect.
  async start(port = 0): Promise<void> {
    this.stderr = '';
    const child = spawn(
      this.bin || requireEnv('HALVANE_BIN'),
      ['--data-dir', this.data.dataDir, '--listen', `127.0.0.1:${port}`],
      {
        cwd: this.data.root,
        env: {
          PATH: process.env.PATH ?? '/usr/bin:/bin',
          HOME: this.data.root,
          QUARN_DATA_ROOT: join(this.data.root, 'root'),
          // What the program puts in the temporary folder goes with the test's folder.
          TMPDIR: this.data.tempDir(),
          ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
          UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '',
          NO_COLOR: '1',
          // The update check and the official plugin index stay on loopback.
          QUARN_UPDATE_URL: 'http://127.0.0.1:9/latest.json',
          QUARN_OFFICIAL_PLUGINS_URL: 'http://127.0.0.1:9/index.json',
          ...this.env,
        },
        stdio: ['ignore', 'ignore', 'pipe'],
      },
    );
    this.child = child;
    this.port = await new Promise<number>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no start line:\n${this.stderr}`)), 30_000);
      child.stderr!.setEncoding('utf8');
      child.stderr!.on('data', (chunk: string) => {
        this.stderr += chunk;
        const m = kStartLine.exec(this.stderr);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`halvane-bin exited (${code}) before serving:\n${this.stderr}`));
      });
    });
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
    child.kill('SIGTERM');
    const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(killer);
  }

  async getJson<T>(path: string): Promise<T> {
    const res = await fetch(this.base + path);
    if (!res.ok) throw new Error(`${path}: ${res.status}`);
    return (await res.json()) as T;
  }
}

// Nothing in the browser may reach beyond this machine.
const kOffline = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-extensions',
  '--no-first-run',
  '--disable-dev-shm-usage',
];

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: requireEnv('HALVANE_CHROMIUM'),
    headless: true,
    args: [
      ...kOffline,
      '--disable-default-apps',
      '--disable-domain-reliability',
      '--no-default-browser-check',
      '--metrics-recording-only',
      '--disable-gpu',
    ],
  });
}

// Chromium with SwiftShader behind WebGL, as the snapshot tool starts it.
export async function launchGlBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: requireEnv('HALVANE_CHROMIUM'),
    headless: true,
    args: [...kOffline, '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
  });
}
