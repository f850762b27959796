import { ApiError, Client, type Notice, type Status } from './api.ts';
import { h, Message } from './dom.ts';
import { renderDenied, renderUnreachable } from './pages/denied.ts';
import { renderHome } from './pages/home.ts';
import { renderLock } from './pages/lock.ts';
import { renderSettings } from './pages/settings.ts';
import { renderSetup } from './pages/setup.ts';
import { OPEN_PATHS, PATHS, routeFor } from './routes.ts';
import type { ThemeController } from './theme.ts';

export interface Page {
  title: string;
  // The pages of an open program carry the navigation and "Kilitle".
  chrome: 'acik' | 'sade';
  content: HTMLElement;
  // Where the keyboard starts when the page is first shown.
  focus?: HTMLElement;
}

export class App {
  readonly client: Client;
  status: Status | undefined;
  // Shown once on the next page (for example the key upkeep's warning after opening the lock).
  pendingNotice: string | undefined;
  // The recovery key between set-up and the user's confirmation that it was written down; never stored.
  recoveryKey: string | undefined;
  private denied = false;
  // Where to go once the lock is open again.
  private afterUnlock: string = PATHS.home;
  private firstRender = true;
  // Failures that belong to no page, such as "Kilitle" failing.
  private readonly banner = new Message();

  constructor(
    private readonly root: HTMLElement,
    readonly theme: ThemeController,
  ) {
    this.client = new Client({
      onLocked: () => this.locked(),
      onDenied: () => {
        this.denied = true;
        this.render();
      },
    });
    window.addEventListener('popstate', () => this.render());
    // Links inside the application change the page without loading it again.
    document.addEventListener('click', (event) => {
      const link = (event.target as Element | null)?.closest?.('a[data-yol]');
      if (!link || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      this.go(link.getAttribute('href') ?? PATHS.home);
    });
  }

  async start(): Promise<void> {
    // The launch token has done its work (the cookie carries the session); keep it out of the address.
    if (location.search !== '' || location.hash !== '') history.replaceState(null, '', location.pathname);
    await this.refresh();
  }

  // Reads the status again and shows the page it calls for.
  async refresh(): Promise<void> {
    try {
      this.status = await this.client.status();
      this.theme.apply(this.status.tema);
    } catch (error) {
      if (error instanceof ApiError && error.kind === 'denied') return;
      this.show(renderUnreachable(this, error));
      return;
    }
    this.render();
  }

  go(path: string, options: { replace?: boolean } = {}): void {
    if (path !== location.pathname) {
      if (options.replace) history.replaceState(null, '', path);
      else history.pushState(null, '', path);
    }
    this.render();
  }

  unlocked(answer: Notice): void {
    if (this.status) this.status.kilitli = false;
    this.pendingNotice = answer.uyari ?? undefined;
    const target = this.afterUnlock;
    this.afterUnlock = PATHS.home;
    this.go(target, { replace: true });
  }

  locked(): void {
    if (this.status) this.status.kilitli = true;
    if (OPEN_PATHS.includes(location.pathname)) this.afterUnlock = location.pathname;
    this.go(PATHS.lock, { replace: true });
  }

  // The school name for the heading, once it is known.
  get schoolName(): string {
    return this.status?.okul_adi?.trim() || '';
  }

  setSchoolName(name: string): void {
    if (this.status) this.status.okul_adi = name;
    const shown = this.root.querySelector('.marka-okul');
    if (shown) shown.textContent = name;
  }

  takeNotice(): string | undefined {
    const notice = this.pendingNotice;
    this.pendingNotice = undefined;
    return notice;
  }

  render(): void {
    if (this.denied) {
      this.show(renderDenied());
      return;
    }
    if (!this.status) return;
    const path = routeFor(this.status, location.pathname);
    if (path !== location.pathname) history.replaceState(null, '', path);
    switch (path) {
      case PATHS.setup:
        this.show(renderSetup(this));
        break;
      case PATHS.lock:
      case PATHS.lockWithKey:
        this.show(renderLock(this, path === PATHS.lockWithKey));
        break;
      case PATHS.settings:
        this.show(renderSettings(this));
        break;
      default:
        this.show(renderHome(this));
    }
  }

  show(page: Page): void {
    document.title = `${page.title} — Tirvan Durov`;
    this.banner.clear();
    const main = h('main', { id: 'icerik', class: `sayfa sayfa-${page.chrome}` }, this.banner.element, page.content);
    this.root.replaceChildren(this.header(page), main);
    // On arrival the page's first field is ready for typing; after a change of page the keyboard
    // starts at its heading, so that nothing is skipped.
    const heading = main.querySelector('h1');
    if (page.focus && (this.firstRender || page.chrome === 'sade')) page.focus.focus();
    else if (!this.firstRender && heading) {
      heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
    this.firstRender = false;
  }

  private header(page: Page): HTMLElement {
    const school = this.schoolName;
    const brand = h(
      'div',
      { class: 'marka' },
      h('span', { class: 'marka-ad' }, 'Tirvan Durov'),
      school && page.chrome === 'acik' ? h('span', { class: 'marka-okul' }, school) : null,
    );
    if (page.chrome !== 'acik') return h('header', { class: 'ust' }, brand);
    const link = (path: string, text: string) =>
      h('a', { href: path, 'data-yol': true, 'aria-current': location.pathname === path ? 'page' : undefined }, text);
    const lockButton = h('button', { type: 'button', class: 'dugme dugme-ikincil' }, 'Kilitle');
    lockButton.addEventListener('click', () => {
      lockButton.disabled = true;
      this.client
        .lock()
        .then(() => this.locked())
        .catch((error: unknown) => {
          lockButton.disabled = false;
          if (error instanceof ApiError && (error.kind === 'locked' || error.kind === 'denied')) return;
          this.banner.show(error instanceof Error ? error.message : String(error), 'hata');
        });
    });
    return h(
      'header',
      { class: 'ust' },
      brand,
      h('nav', { 'aria-label': 'Sayfalar' }, link(PATHS.home, 'Ana sayfa'), link(PATHS.settings, 'Ayarlar')),
      lockButton,
    );
  }
}
