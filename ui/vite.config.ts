import { defineConfig } from 'vite';

// The dashboard serves the built files itself; during `npm run dev` the API
// calls go to a running dashboard (or straight to a development coordinator).
const apiTarget = process.env.BRIVEL_CONSOLE_API ?? 'http://127.0.0.1:8090';

export default defineConfig({
  base: '/',
  build: {
    target: 'es2022',
    // The dashboard's content security policy allows same-origin scripts only,
    // so nothing may be inlined into index.html.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  server: {
    proxy: {
      '/v1': { target: apiTarget, changeOrigin: false, ws: true },
    },
  },
});
