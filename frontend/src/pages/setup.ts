import { ApiError } from '../api.ts';
import type { App, Page } from '../app.ts';
import { Field, h, Message, showFieldErrors, whileBusy } from '../dom.ts';
import { formatDay } from '../format.ts';
import { groupRecoveryKey, spokenRecoveryKey } from '../recovery-key.ts';
import { newPasswordProblem, repeatProblem, schoolNameProblem } from '../validation.ts';
import { revealToggle } from './parts.ts';

// The first run: the school's name and the password, then the recovery key, shown once.
export function renderSetup(app: App): Page {
  // The key stays until it is confirmed, so that going back in history does not lose it.
  if (app.recoveryKey !== undefined) return keyPage(app, app.recoveryKey);

  const name = new Field({ label: 'Okul adı', name: 'okul_adi', autocomplete: 'organization' });
  const password = new Field({
    label: 'Parola',
    name: 'parola',
    type: 'password',
    autocomplete: 'new-password',
    hint: 'En az 8 karakter. Programı her açışınızda sorulur.',
  });
  const repeat = new Field({ label: 'Parola (tekrar)', name: 'parola_tekrar', type: 'password', autocomplete: 'new-password' });
  const message = new Message();
  const submit = h('button', { type: 'submit', class: 'dugme' }, 'Kurulumu tamamla');
  const form = h(
    'form',
    { novalidate: true, class: 'form' },
    name.element,
    password.element,
    repeat.element,
    revealToggle('Parolayı göster', [password, repeat]),
    message.element,
    h('div', { class: 'eylemler' }, submit),
  );

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    message.clear();
    const passwordProblem = newPasswordProblem(password.value);
    const ok = showFieldErrors([
      [name, schoolNameProblem(name.value)],
      [password, passwordProblem],
      [repeat, passwordProblem ? undefined : repeatProblem(password.value, repeat.value)],
    ]);
    if (!ok) return;
    void whileBusy(submit, 'Kuruluyor…', async () => {
      try {
        const answer = await app.client.setUp(name.value.trim(), password.value);
        password.value = '';
        repeat.value = '';
        app.recoveryKey = answer.kurtarma_anahtari;
        if (app.status) app.status.okul_adi = name.value.trim();
        app.show(keyPage(app, answer.kurtarma_anahtari));
      } catch (error) {
        if (!(error instanceof ApiError)) throw error;
        if (error.kind === 'invalid' && (error.fields.okul_adi || error.fields.parola)) {
          showFieldErrors([
            [name, error.fields.okul_adi],
            [password, error.fields.parola],
          ]);
        } else if (error.code === 'kurulum_tamam') {
          // Set up meanwhile (another window, an earlier try whose answer was lost): the lock page follows.
          await app.refresh();
        } else if (error.kind !== 'locked' && error.kind !== 'denied') {
          message.show(error.message, 'hata');
        }
      }
    });
  });

  return {
    title: 'Kurulum',
    chrome: 'sade',
    focus: name.input,
    content: h(
      'div',
      { class: 'kart kart-dar' },
      h('h1', {}, 'Hoş geldiniz'),
      h(
        'p',
        { class: 'giris' },
        'Tirvan Durov bu bilgisayarda ilk kez açılıyor. Okulunuzun adını yazın ve programı açarken sorulacak bir parola belirleyin.',
      ),
      form,
    ),
  };
}

function keyPage(app: App, key: string): Page {
  const groups = groupRecoveryKey(key);
  const confirm = h('input', { type: 'checkbox', id: 'anahtar-onay', name: 'anahtar_onay' });
  const confirmError = h('p', { id: 'anahtar-onay-hata', class: 'alan-hatasi', hidden: true });
  const printButton = h('button', { type: 'button', class: 'dugme dugme-ikincil' }, 'Yazdır');
  printButton.addEventListener('click', () => window.print());
  const submit = h('button', { type: 'submit', class: 'dugme' }, 'Devam et');
  const form = h(
    'form',
    { novalidate: true, class: 'onay' },
    h(
      'div',
      { class: 'secim' },
      confirm,
      h('label', { for: 'anahtar-onay' }, 'Kurtarma anahtarını kâğıda yazdım ya da yazdırdım; güvenli bir yerde saklayacağım.'),
    ),
    confirmError,
    h('div', { class: 'eylemler' }, submit),
  );
  confirm.addEventListener('change', () => {
    if (confirm.checked) {
      confirmError.hidden = true;
      confirm.removeAttribute('aria-invalid');
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!confirm.checked) {
      confirmError.textContent = 'Devam etmeden önce anahtarı sakladığınızı onaylayın.';
      confirmError.hidden = false;
      confirm.setAttribute('aria-invalid', 'true');
      confirm.setAttribute('aria-describedby', confirmError.id);
      confirm.focus();
      return;
    }
    app.recoveryKey = undefined;
    void whileBusy(submit, 'Açılıyor…', () => app.refresh());
  });

  const today = formatDay(new Date());
  const school = app.schoolName;
  return {
    title: 'Kurtarma anahtarı',
    chrome: 'sade',
    content: h(
      'div',
      { class: 'kart kart-anahtar' },
      h('h1', {}, 'Kurtarma anahtarınız'),
      h(
        'p',
        { class: 'giris' },
        'Parolanızı unutursanız programı ve yedeklerinizi yalnızca bu anahtarla açabilirsiniz. ',
        h('strong', {}, 'Anahtar yalnızca şimdi gösterilir.'),
        ' Kâğıda yazın ya da yazdırın ve bilgisayardan ayrı, güvenli bir yerde saklayın.',
      ),
      h(
        'section',
        { class: 'anahtar-kagidi', 'aria-label': 'Kurtarma anahtarı' },
        h('p', { class: 'yalniz-baski baski-baslik' }, 'Tirvan Durov — Kurtarma anahtarı'),
        school ? h('p', { class: 'yalniz-baski' }, `Okul: ${school}`) : null,
        h('p', { class: 'yalniz-baski' }, `Tarih: ${today}`),
        h(
          'p',
          { class: 'anahtar' },
          h('span', { class: 'gorunmez' }, spokenRecoveryKey(groups)),
          ...groups.map((group) => h('span', { class: 'grup', 'aria-hidden': 'true' }, group)),
        ),
        h('p', { class: 'anahtar-notu' }, 'Anahtarda O ve I harfleri, 0 ve 1 rakamları yoktur. Yazarken büyük-küçük harf ve tireler fark etmez.'),
      ),
      h('div', { class: 'eylemler eylemler-sol' }, printButton),
      form,
    ),
  };
}
