import type { Theme } from './api.ts';

export type Shade = 'acik' | 'koyu';

export const THEMES: readonly Theme[] = ['acik', 'koyu', 'sistem'];

export function isTheme(value: unknown): value is Theme {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value);
}

export function shadeOf(theme: Theme, systemDark: boolean): Shade {
  if (theme === 'sistem') return systemDark ? 'koyu' : 'acik';
  return theme;
}

// The part of a MediaQueryList the theme needs.
export interface DarkQuery {
  readonly matches: boolean;
  addEventListener(type: 'change', listener: () => void): void;
}

export interface ThemeOptions {
  // "(prefers-color-scheme: dark)" of the page; absent where the engine has none.
  query?: DarkQuery | undefined;
  // Puts the shade on the page.
  paint: (shade: Shade) => void;
  // Tells the window's title bar.
  setDark: (dark: boolean) => void;
}

// Keeps the page (and the window's title bar) in the chosen theme; "sistem" follows the computer's
// setting while the page is open.
export class ThemeController {
  private theme: Theme = 'acik';

  constructor(private readonly options: ThemeOptions) {
    options.query?.addEventListener('change', () => {
      if (this.theme === 'sistem') this.apply(this.theme);
    });
  }

  get current(): Theme {
    return this.theme;
  }

  apply(theme: Theme): void {
    this.theme = theme;
    const shade = shadeOf(theme, this.options.query?.matches ?? false);
    this.options.paint(shade);
    this.options.setDark(shade === 'koyu');
  }
}
