// Starts the real program for the browser tests and hands its URL to a headless chromium.
//
// The program runs as build/test-programs/serve_app DATA_DIR: the program's own start on that data
// directory, which prints "URL http://127.0.0.1:PORT/?t=TOKEN" where it would open its window and serves
// until its standard input ends. Closing that input stops it as closing the window does, so starting it
// again on the same directory is a restart of the program.
//
// TS_BUILD_DIR names the build directory (default: ../build next to frontend/); TS_CHROMIUM the browser
// (default: Debian's /usr/bin/chromium). Screenshots go to <build>/browser-screenshots/.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const BUILD_DIR = path.resolve(process.env.TS_BUILD_DIR ?? path.join(here, '..', '..', 'build'));
export const SCREENSHOT_DIR = path.join(BUILD_DIR, 'browser-screenshots');
// The window's minimum size.
export const VIEWPORT = { width: 1024, height: 700 };

export interface RunningProgram {
  // "http://127.0.0.1:PORT/?t=TOKEN", what the window would open.
  url: string;
  // The same address without the token.
  base: string;
  // Closes the program's standard input and resolves with its exit code.
  stop(): Promise<number | null>;
}

// Starts the program on `dataDir` and resolves once it serves; rejects with its error output when the
// start fails.
export function startProgram(dataDir: string): Promise<RunningProgram> {
  const child: ChildProcessWithoutNullStreams = spawn(path.join(BUILD_DIR, 'test-programs', 'serve_app'), [dataDir], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk: string) => {
    errors += chunk;
  });
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (!line.startsWith('URL ')) return;
      const url = line.slice('URL '.length);
      const address = new URL(url);
      address.search = '';
      resolve({
        url,
        base: address.toString(),
        stop: async () => {
          child.stdin.end();
          return exited;
        },
      });
    });
    void exited.then((code) => reject(new Error(`serve_app ${code} koduyla çıktı: ${errors}`)));
  });
}

// A fresh, empty data directory, removed by the returned function.
export function freshDataDir(): { dir: string; remove: () => void } {
  const dir = mkdtempSync(path.join(tmpdir(), 'tirvan-tarayici-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.TS_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // Chromium's sandbox refuses to run as root (containers, CI).
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}
