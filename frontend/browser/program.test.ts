// The front end in headless chromium against the real program on one fresh data directory. The cases
// run in order and build on each other, as a teacher's first days with the program would: set-up,
// backups, the theme, restarts with the password and the recovery key, and the session guard.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { freshDataDir, launchBrowser, screenshot, startProgram, VIEWPORT, type RunningProgram } from './harness.ts';

const SCHOOL = 'Çağlayan Ortaokulu';
const PASSWORD = 'öğretmen-şifre-2024';
// The guard's fixed refusal, as the program sends it.
const GUARD_REFUSAL =
  'Bu isteğe izin verilmedi. Program penceresini kapatıp yeniden açın; verilere yalnızca programın kendi penceresinden erişilebilir.';

// What the window injects, reduced to what the page uses: the transport and a channel whose
// "titleBar" object takes set_titlebar_theme(dark).
const TITLE_BAR_STAND_IN = `
  window.titleBarCalls = [];
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) {
    setTimeout(() => ready({ objects: { titleBar: { set_titlebar_theme: (dark) => window.titleBarCalls.push(dark) } } }));
  };
`;

describe('the front end against the real program', () => {
  const data = freshDataDir();
  let browser: Browser;
  let program: RunningProgram | undefined;
  let context: BrowserContext | undefined;
  let page: Page;
  let recoveryKey = '';

  // A new start of the program and a new window on it; each launch has its own token and port, so
  // the window of the earlier launch is closed with it. With `titleBar` the page finds a stand-in for
  // the window's bridge that records each set_titlebar_theme call in `titleBarCalls`.
  async function restart(options: { titleBar?: boolean } = {}): Promise<void> {
    await context?.close();
    if (program) assert.equal(await program.stop(), 0);
    program = await startProgram(data.dir);
    context = await browser.newContext({ viewport: VIEWPORT, locale: 'tr-TR' });
    if (options.titleBar) await context.addInitScript(TITLE_BAR_STAND_IN);
    page = await context.newPage();
    await page.goto(program.url);
  }

  async function titleBarCalls(): Promise<boolean[]> {
    return page.evaluate(() => (window as unknown as { titleBarCalls: boolean[] }).titleBarCalls);
  }

  async function heading(text: string): Promise<void> {
    await page.getByRole('heading', { level: 1, name: text, exact: true }).waitFor();
  }

  async function unlockWithPassword(password: string): Promise<void> {
    await page.getByLabel('Parola', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Kilidi aç' }).click();
  }

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    if (program) await program.stop();
    data.remove();
  });

  test('the first run sets up the school and the password, shows the recovery key once, then home', async () => {
    await restart();
    await heading('Hoş geldiniz');
    await screenshot(page, '01-kurulum');

    // The page's own checks show their errors next to the fields.
    await page.getByLabel('Parola', { exact: true }).fill('kısa');
    await page.getByRole('button', { name: 'Kurulumu tamamla' }).click();
    await page.getByText('Okul adı boş olamaz.').waitFor();
    await page.getByText('Parola en az 8 karakter olmalı.').waitFor();
    await screenshot(page, '02-kurulum-hatalar');
    await page.getByLabel('Okul adı').fill(SCHOOL);
    await page.getByLabel('Parola', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Parola (tekrar)').fill(`${PASSWORD}x`);
    await page.getByRole('button', { name: 'Kurulumu tamamla' }).click();
    await page.getByText('İki parola aynı değil.').waitFor();

    await page.getByLabel('Parola (tekrar)').fill(PASSWORD);
    await page.getByRole('button', { name: 'Kurulumu tamamla' }).click();
    await heading('Kurtarma anahtarınız');
    recoveryKey = (await page.locator('.anahtar .grup').allTextContents()).join('-');
    assert.match(recoveryKey, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){6}$/);
    await page.getByRole('button', { name: 'Yazdır' }).waitFor();
    await screenshot(page, '03-kurtarma-anahtari');

    // Going on needs the confirmation that the key was written down.
    await page.getByRole('button', { name: 'Devam et' }).click();
    await page.getByText('Devam etmeden önce anahtarı sakladığınızı onaylayın.').waitFor();
    await page.getByLabel('Kurtarma anahtarını kâğıda yazdım', { exact: false }).check();
    await page.getByRole('button', { name: 'Devam et' }).click();
    await heading(SCHOOL);
    await page.getByText('Henüz yedek yok.').waitFor();
    await screenshot(page, '04-ana-sayfa');
  });

  test('a backup taken by hand is listed as sealed', async () => {
    await page.getByRole('button', { name: 'Şimdi yedek al' }).click();
    await page.getByText('Yedek alındı:', { exact: false }).waitFor();
    await page.getByText('Yedekler şifreli:', { exact: false }).waitFor();
    const rows = page.locator('table.tablo tbody tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.first().getByText('Şifreli', { exact: true }).count(), 1);
    assert.match((await page.locator('.son-yedek').textContent()) ?? '', /^Son yedek: /);
    await screenshot(page, '05-ana-sayfa-yedek');
  });

  test('the theme chosen in the settings is kept across a restart', async () => {
    await page.getByRole('link', { name: 'Ayarlar' }).click();
    await heading('Ayarlar');
    await screenshot(page, '06-ayarlar');
    await page.getByLabel('Koyu').check();
    await page.getByText('Tema kaydedildi.').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.tema), 'koyu');

    // The new start paints the kept theme on the lock page already and tells the window's title bar.
    await restart({ titleBar: true });
    await heading('Program kilitli');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.tema), 'koyu');
    await page.waitForFunction(() => (window as unknown as { titleBarCalls: boolean[] }).titleBarCalls.length > 0);
    assert.deepEqual(new Set(await titleBarCalls()), new Set([true]));
    await unlockWithPassword(PASSWORD);
    await heading(SCHOOL);
    await page.getByRole('link', { name: 'Ayarlar' }).click();
    await heading('Ayarlar');
    assert.equal(await page.getByLabel('Koyu').isChecked(), true);
    await screenshot(page, '07-ayarlar-koyu');

    // Back to the light theme, so that the remaining screenshots show both.
    await page.getByLabel('Açık').check();
    await page.getByText('Tema kaydedildi.').waitFor();
    assert.equal((await titleBarCalls()).at(-1), false);
  });

  test('after a restart the lock page refuses a wrong password with the server\'s message and opens with the right one', async () => {
    await restart();
    await heading('Program kilitli');
    await screenshot(page, '08-kilit');
    await unlockWithPassword('yanlış-parola');
    await page.getByText('Parola ya da kurtarma anahtarı yanlış.').waitFor();
    assert.equal(await page.getByLabel('Parola', { exact: true }).getAttribute('aria-invalid'), 'true');
    await screenshot(page, '09-kilit-yanlis-parola');
    await unlockWithPassword(PASSWORD);
    await heading(SCHOOL);
  });

  test('"Kilitle" closes the lock and the recovery key opens it', async () => {
    await page.getByRole('button', { name: 'Kilitle' }).click();
    await heading('Program kilitli');
    await page.getByRole('link', { name: 'Kurtarma anahtarıyla açın' }).click();
    await heading('Kurtarma anahtarıyla açın');
    await screenshot(page, '10-kilit-kurtarma-anahtari');
    // Typed as a teacher might copy it from paper: small letters and spaces instead of dashes.
    await page.getByLabel('Kurtarma anahtarı').fill(recoveryKey.toLowerCase().replaceAll('-', ' '));
    await page.getByRole('button', { name: 'Kilidi aç' }).click();
    await heading(SCHOOL);
    await screenshot(page, '11-ana-sayfa-anahtarla-acildi');
  });

  test('a request without the launch token gets the guard\'s refusal', async () => {
    assert.ok(program);
    const stranger = await browser.newContext({ viewport: VIEWPORT });
    try {
      const other = await stranger.newPage();
      const answer = await other.goto(program.base);
      assert.equal(answer?.status(), 403);
      assert.equal(((await answer?.json()) as { message: string }).message, GUARD_REFUSAL);
      await screenshot(other, '12-koruma-tokensiz');
    } finally {
      await stranger.close();
    }
  });

  test('a window whose session the guard refuses says to close and reopen the program', async () => {
    await context?.clearCookies();
    await page.getByRole('button', { name: 'Şimdi yedek al' }).click();
    await heading('Programı yeniden açın');
    await screenshot(page, '13-koruma-sayfasi');
  });
});
