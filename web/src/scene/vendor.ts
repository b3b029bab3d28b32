// Loads the 3D view's scripts on first use, so pages without a 3D view never
// fetch three.js; and tells whether this browser can make a WebGL context.

import type { SceneModel, UnitLive, Vec3 } from '../rules/scene';

export interface PlantView {
  update(byUnit: Record<string, UnitLive>): void;
  select(id: string | null): void;
  home(): void;
  dispose(): void;
}

export interface PlantOptions {
  selected: string | null;
  onSelect(id: string | null): void;
  onDrill(target: string): void;
  home(aspect: number): { position: Vec3; target: Vec3 };
}

interface Quarn3D {
  mount(host: HTMLElement, model: SceneModel, options: PlantOptions): PlantView;
}

declare global {
  interface Window {
    Quarn3D?: Quarn3D;
  }
}

function script(src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const el = document.createElement('script');
    el.src = src;
    el.async = false;
    el.onload = () => resolve();
    el.onerror = () => reject(new Error(`${src} 未能加载`));
    document.head.appendChild(el);
  });
}

// Hashed names under assets/, set by the build (vite.config.ts).
declare const __THREE_GLOBAL_URL__: string;
declare const __QUARN3D_URL__: string;

let loading: Promise<Quarn3D> | null = null;

export function loadQuarn3d(): Promise<Quarn3D> {
  if (!loading) {
    loading = script(__THREE_GLOBAL_URL__)
      .then(() => script(__QUARN3D_URL__))
      .then(() => {
        if (!window.Quarn3D) throw new Error('三维渲染脚本未定义 Quarn3D');
        return window.Quarn3D;
      });
    loading.catch(() => (loading = null));
  }
  return loading;
}

export function webglAvailable(): boolean {
  try {
    const canvas = document.createElement('canvas');
    return Boolean(canvas.getContext('webgl2') ?? canvas.getContext('webgl'));
  } catch {
    return false;
  }
}
