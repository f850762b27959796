import { MESSAGES } from '../api.ts';
import type { App, Page } from '../app.ts';
import { h } from '../dom.ts';

// The session guard refused the page's request: only a new start of the program gives a new session.
export function renderDenied(): Page {
  return {
    title: 'Programı yeniden açın',
    chrome: 'sade',
    content: h(
      'div',
      { class: 'kart kart-dar' },
      h('h1', {}, 'Programı yeniden açın'),
      h('p', { class: 'giris' }, 'Bu pencerenin programla bağlantısı artık geçerli değil. Programı kapatın ve yeniden açın; verileriniz yerinde duruyor.'),
      h(
        'p',
        { class: 'ipucu' },
        'Sayfa programın kendi penceresi dışında, örneğin bir internet tarayıcısında açıldıysa da bu uyarı görünür. Programı her zaman kendi simgesinden başlatın.',
      ),
    ),
  };
}

// The first question to the program got no usable answer.
export function renderUnreachable(app: App, error: unknown): Page {
  const retry = h('button', { type: 'button', class: 'dugme' }, 'Yeniden dene');
  retry.addEventListener('click', () => {
    retry.disabled = true;
    void app.refresh();
  });
  return {
    title: 'Bağlantı yok',
    chrome: 'sade',
    focus: retry,
    content: h(
      'div',
      { class: 'kart kart-dar' },
      h('h1', {}, 'Programa ulaşılamadı'),
      h('p', { class: 'giris', role: 'alert' }, error instanceof Error && error.message ? error.message : MESSAGES.network),
      h('div', { class: 'eylemler' }, retry),
    ),
  };
}
