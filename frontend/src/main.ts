import './styles.css';
import { App } from './app.ts';
import { TitleBarBridge, type BridgeHost } from './bridge.ts';
import { ThemeController } from './theme.ts';

const bridge = new TitleBarBridge(window as unknown as BridgeHost);
// The window may inject its channel script only when the document is ready or loaded.
document.addEventListener('DOMContentLoaded', () => bridge.connect());
window.addEventListener('load', () => bridge.connect());

const theme = new ThemeController({
  query: window.matchMedia?.('(prefers-color-scheme: dark)'),
  paint: (shade) => {
    document.documentElement.dataset.tema = shade;
  },
  setDark: (dark) => bridge.setDark(dark),
});

const root = document.getElementById('uygulama');
if (root) void new App(root, theme).start();
