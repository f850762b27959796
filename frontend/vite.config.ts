import { defineConfig } from 'vite';

// The window's engine is Qt WebEngine 6.4, that is Chromium 102: nothing newer may reach the output.
export default defineConfig({
  base: '/',
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    // No inline script and no data: URLs, so that a strict Content-Security-Policy fits the page.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
});
