import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The build tree passes --outDir; a build by hand writes into out/.
export default defineConfig({
  plugins: [vue()],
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
