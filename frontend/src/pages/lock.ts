import { ApiError } from '../api.ts';
import type { App, Page } from '../app.ts';
import { Field, h, Message, showFieldErrors, whileBusy } from '../dom.ts';
import { PATHS } from '../routes.ts';
import { PROBLEMS } from '../validation.ts';

// The program starts locked: the password opens it, or the recovery key when the password is lost.
export function renderLock(app: App, withKey: boolean): Page {
  const field = withKey
    ? new Field({
        label: 'Kurtarma anahtarı',
        name: 'kurtarma_anahtari',
        code: true,
        hint: 'Kurulumda verilen 28 harf ve rakam. Büyük-küçük harf, boşluk ve tire fark etmez.',
      })
    : new Field({ label: 'Parola', name: 'parola', type: 'password', autocomplete: 'current-password' });
  if (withKey) field.input.placeholder = 'ABCD-EFGH-…';
  const message = new Message();
  const submit = h('button', { type: 'submit', class: 'dugme' }, 'Kilidi aç');
  const other = withKey
    ? h('p', { class: 'diger-yol' }, h('a', { href: PATHS.lock, 'data-yol': true }, 'Parolayla aç'))
    : h(
        'p',
        { class: 'diger-yol' },
        'Parolanızı mı unuttunuz? ',
        h('a', { href: PATHS.lockWithKey, 'data-yol': true }, 'Kurtarma anahtarıyla açın'),
      );
  const form = h(
    'form',
    { novalidate: true, class: 'form' },
    field.element,
    message.element,
    h('div', { class: 'eylemler' }, submit),
    other,
  );

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    message.clear();
    const secret = field.value;
    if (!showFieldErrors([[field, secret.trim() === '' ? PROBLEMS.required : undefined]])) return;
    void whileBusy(submit, 'Açılıyor…', async () => {
      try {
        const answer = withKey
          ? await app.client.unlockWithRecoveryKey(secret)
          : await app.client.unlockWithPassword(secret);
        app.unlocked(answer);
      } catch (error) {
        if (!(error instanceof ApiError)) throw error;
        if (error.kind === 'wrong-secret' || error.kind === 'invalid') {
          const fieldMessage = error.fields[field.input.name] ?? Object.values(error.fields)[0] ?? error.message;
          showFieldErrors([[field, fieldMessage]]);
        } else if (error.kind !== 'denied') {
          message.show(error.message, 'hata');
        }
      }
    });
  });

  const school = app.schoolName;
  return {
    title: 'Kilitli',
    chrome: 'sade',
    focus: field.input,
    content: h(
      'div',
      { class: 'kart kart-dar' },
      school ? h('p', { class: 'ust-yazi' }, school) : null,
      h('h1', {}, withKey ? 'Kurtarma anahtarıyla açın' : 'Program kilitli'),
      h(
        'p',
        { class: 'giris' },
        withKey
          ? 'Kurulumda kâğıda yazdığınız ya da yazdırdığınız kurtarma anahtarını yazın. Kilit açıldıktan sonra Ayarlar sayfasından yeni bir parola belirleyebilirsiniz.'
          : 'Devam etmek için programın parolasını yazın.',
      ),
      form,
    ),
  };
}
