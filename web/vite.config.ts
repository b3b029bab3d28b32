import { fileURLToPath } from 'node:url';
import { resolve } from 'node:path';
import { build, defineConfig, type Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';

const threeEntry = fileURLToPath(new URL('./node_modules/three/build/three.module.js', import.meta.url));

// three.js ships only ES modules; the 3D view loads it as one classic script
// defining window.THREE, built here from the locked package into vendor/.
function threeGlobal(): Plugin {
  let outDir = '';
  return {
    name: 'three-global',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    async closeBundle() {
      await build({
        configFile: false,
        publicDir: false,
        logLevel: 'warn',
        build: {
          outDir: resolve(outDir, 'vendor'),
          emptyOutDir: false,
          copyPublicDir: false,
          minify: true,
          lib: { entry: threeEntry, name: 'THREE', formats: ['iife'], fileName: () => 'three-global.js' },
        },
      });
    },
  };
}

// The build tree passes --outDir; a build by hand writes into out/.
export default defineConfig({
  plugins: [vue(), threeGlobal()],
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
