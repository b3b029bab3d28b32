import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { build, defineConfig, type Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';

const threeEntry = fileURLToPath(new URL('./node_modules/three/build/three.module.js', import.meta.url));
const quarn3dFile = fileURLToPath(new URL('./src/scene/quarn3d.js', import.meta.url));

// The 3D view's two classic scripts, loaded on first use: three.js (it ships
// only ES modules) built here from the locked package into one script that
// defines window.THREE, and the scene script that uses it. Both are written
// under assets/ with a hash of their bytes in the name, as the bundler names
// its own files, so the server lets browsers keep them for good; the names
// reach scene/vendor.ts as constants before the bundle is made, so the
// bundle's own hash follows them.
function vendorScripts(): Plugin {
  const files: { fileName: string; source: string }[] = [];
  const hashed = (name: string, source: string) => {
    const hash = createHash('sha256').update(source).digest('base64url').slice(0, 8);
    const fileName = `assets/${name}-${hash}.js`;
    files.push({ fileName, source });
    return `/${fileName}`;
  };
  return {
    name: 'vendor-scripts',
    async config(_config, { command }) {
      // The dev server has neither script; the names only keep the page loading.
      if (command !== 'build')
        return { define: { __THREE_GLOBAL_URL__: '"/three-global.js"', __QUARN3D_URL__: '"/quarn3d.js"' } };
      const built = await build({
        configFile: false,
        publicDir: false,
        logLevel: 'warn',
        build: {
          write: false,
          copyPublicDir: false,
          minify: true,
          lib: { entry: threeEntry, name: 'THREE', formats: ['iife'], fileName: () => 'three-global.js' },
        },
      });
      const output = (Array.isArray(built) ? built[0] : built) as { output: { type: string; code?: string }[] };
      const three = output.output.find((o) => o.type === 'chunk')?.code;
      if (!three) throw new Error('three.js global build gave no script');
      return {
        define: {
          __THREE_GLOBAL_URL__: JSON.stringify(hashed('three-global', three)),
          __QUARN3D_URL__: JSON.stringify(hashed('quarn3d', readFileSync(quarn3dFile, 'utf8'))),
        },
      };
    },
    generateBundle() {
      for (const f of files) this.emitFile({ type: 'asset', fileName: f.fileName, source: f.source });
    },
  };
}

// The build tree passes --outDir; a build by hand writes into out/.
export default defineConfig({
  plugins: [vue(), vendorScripts()],
  build: {
    outDir: 'out',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 800,
    // The plugin window is a page of its own beside the console.
    rollupOptions: {
      input: { main: 'index.html', pluginWindow: 'plugin-window.html' },
    },
  },
});
