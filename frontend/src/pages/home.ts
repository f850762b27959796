import { ApiError, type Backup } from '../api.ts';
import type { App, Page } from '../app.ts';
import { sealSummary } from '../backups.ts';
import { h, Message, whileBusy } from '../dom.ts';
import { backupKind, formatSize, formatTimestamp } from '../format.ts';

const SIGNS = { iyi: '✓', uyari: '!', bilgi: 'i' } as const;

// The school, whether its data is safe, and the backups.
export function renderHome(app: App): Page {
  const notice = new Message();
  const pending = app.takeNotice();
  if (pending) notice.show(pending, 'uyari');

  const summary = h('div', { class: 'durum', role: 'status' }, 'Yedekler okunuyor…');
  const last = h('p', { class: 'son-yedek' });
  const list = h('div', { class: 'liste' });
  const message = new Message();
  const take = h('button', { type: 'button', class: 'dugme' }, 'Şimdi yedek al');

  const load = async (): Promise<void> => {
    let backups: Backup[];
    try {
      backups = await app.client.backups();
    } catch (error) {
      if (error instanceof ApiError && (error.kind === 'locked' || error.kind === 'denied')) return;
      summary.replaceChildren(h('span', { class: 'durum-yazi' }, 'Yedekler okunamadı.'));
      summary.className = 'durum durum-uyari';
      message.show(error instanceof Error ? error.message : String(error), 'hata');
      return;
    }
    const seal = sealSummary(backups);
    summary.className = `durum durum-${seal.tone}`;
    summary.replaceChildren(
      h('span', { class: 'isaret', 'aria-hidden': 'true' }, SIGNS[seal.tone]),
      h('span', { class: 'durum-yazi' }, seal.text),
    );
    const newest = backups[0];
    last.replaceChildren(
      ...(newest
        ? ['Son yedek: ', h('strong', {}, formatTimestamp(newest.tarih)), ` (${backupKind(newest.ad).toLocaleLowerCase('tr')})`]
        : []),
    );
    list.replaceChildren(...(backups.length > 0 ? [table(backups)] : []));
  };

  take.addEventListener('click', () => {
    message.clear();
    void whileBusy(take, 'Yedek alınıyor…', async () => {
      try {
        const taken = await app.client.takeBackup();
        message.show(`Yedek alındı: ${taken.ad}`, 'basari');
      } catch (error) {
        if (error instanceof ApiError && (error.kind === 'locked' || error.kind === 'denied')) return;
        message.show(error instanceof Error ? error.message : String(error), 'hata');
        return;
      }
      await load();
    });
  });

  void load();

  const school = app.schoolName;
  return {
    title: 'Ana sayfa',
    chrome: 'acik',
    content: h(
      'div',
      { class: 'sutun' },
      h('h1', {}, school || 'Ana sayfa'),
      h('p', { class: 'giris' }, 'Sınav planlarınız yalnızca bu bilgisayarda saklanır ve her gün yedeklenir.'),
      notice.element,
      h(
        'section',
        { class: 'kart', 'aria-labelledby': 'yedekler-baslik' },
        h('div', { class: 'kart-ust' }, h('h2', { id: 'yedekler-baslik' }, 'Yedekler'), take),
        summary,
        last,
        message.element,
        list,
        h(
          'p',
          { class: 'ipucu' },
          'Program her gün ilk açılışta kendiliğinden yedek alır ve 14 günden eski günlük yedekleri siler. Elle alınan yedekler silinmez.',
        ),
      ),
    ),
  };
}

function table(backups: readonly Backup[]): HTMLTableElement {
  const now = new Date();
  return h(
    'table',
    { class: 'tablo' },
    h('caption', { class: 'gorunmez' }, 'Yedekler, en yenisi üstte'),
    h(
      'thead',
      {},
      h(
        'tr',
        {},
        h('th', { scope: 'col' }, 'Tarih'),
        h('th', { scope: 'col' }, 'Tür'),
        h('th', { scope: 'col', class: 'sayi' }, 'Boyut'),
        h('th', { scope: 'col' }, 'Şifreleme'),
        h('th', { scope: 'col' }, 'Dosya adı'),
      ),
    ),
    h(
      'tbody',
      {},
      ...backups.map((backup) =>
        h(
          'tr',
          {},
          h('td', {}, formatTimestamp(backup.tarih, now)),
          h('td', {}, backupKind(backup.ad)),
          h('td', { class: 'sayi' }, formatSize(backup.boyut)),
          h('td', {}, h('span', { class: backup.sifreli ? 'etiket etiket-iyi' : 'etiket etiket-uyari' }, backup.sifreli ? 'Şifreli' : 'Şifresiz')),
          h('td', { class: 'dosya' }, backup.ad),
        ),
      ),
    ),
  );
}
