import type { Status } from './api.ts';

export const PATHS = {
  home: '/',
  settings: '/ayarlar',
  lock: '/kilit',
  lockWithKey: '/kilit/anahtar',
  setup: '/kurulum',
} as const;

export const OPEN_PATHS: readonly string[] = [PATHS.home, PATHS.settings];
const LOCK_PATHS: readonly string[] = [PATHS.lock, PATHS.lockWithKey];

// The path of the page that a state allows when `path` is asked for: the set-up until it is done, the
// lock while it is closed, and otherwise the asked page when there is one.
export function routeFor(status: Pick<Status, 'kurulum_tamam' | 'kilitli'>, path: string): string {
  if (!status.kurulum_tamam) return PATHS.setup;
  if (status.kilitli) return LOCK_PATHS.includes(path) ? path : PATHS.lock;
  return OPEN_PATHS.includes(path) ? path : PATHS.home;
}
