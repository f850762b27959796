import { ApiError, type Theme } from '../api.ts';
import type { App, Page } from '../app.ts';
import { Field, h, Message, showFieldErrors, uniqueId, whileBusy } from '../dom.ts';
import { THEMES } from '../theme.ts';
import { newPasswordProblem, PROBLEMS, repeatProblem, schoolNameProblem } from '../validation.ts';
import { card, revealToggle } from './parts.ts';

const THEME_LABELS: Record<Theme, [label: string, hint?: string]> = {
  acik: ['Açık'],
  koyu: ['Koyu'],
  sistem: ['Sistem', 'Bilgisayarın ayarını izler.'],
};

function quiet(error: unknown): boolean {
  return error instanceof ApiError && (error.kind === 'locked' || error.kind === 'denied');
}

function text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function renderSettings(app: App): Page {
  const themeSection = themeCard(app);
  const school = schoolCard(app);
  const password = passwordCard(app);
  const version = app.status?.surum;

  // Fresh values from the server; the status read at start may be older.
  app.client
    .settings()
    .then((settings) => {
      themeSection.select(settings.tema);
      if (settings.okul_adi !== null && !school.edited()) school.set(settings.okul_adi);
    })
    .catch((error: unknown) => {
      if (!quiet(error)) school.message.show(text(error), 'hata');
    });

  return {
    title: 'Ayarlar',
    chrome: 'acik',
    content: h(
      'div',
      { class: 'sutun' },
      h('h1', {}, 'Ayarlar'),
      h(
        'div',
        { class: 'izgara' },
        h('div', { class: 'izgara-sutun' }, themeSection.element, school.element),
        h('div', { class: 'izgara-sutun' }, password),
      ),
      version ? h('p', { class: 'surum' }, `Tirvan Durov, sürüm ${version}`) : null,
    ),
  };
}

function themeCard(app: App): { element: HTMLElement; select: (theme: Theme) => void } {
  const message = new Message();
  const radios = new Map<Theme, HTMLInputElement>();
  const options = THEMES.map((theme) => {
    const id = uniqueId(`tema-${theme}`);
    const radio = h('input', { type: 'radio', name: 'tema', id, value: theme });
    radio.checked = app.theme.current === theme;
    radios.set(theme, radio);
    const [label, hint] = THEME_LABELS[theme];
    radio.addEventListener('change', () => {
      if (radio.checked) void choose(theme);
    });
    return h(
      'div',
      { class: 'secim' },
      radio,
      h('label', { for: id }, label, hint ? h('span', { class: 'ipucu-satir' }, ` — ${hint}`) : null),
    );
  });
  const select = (theme: Theme) => {
    const radio = radios.get(theme);
    if (radio) radio.checked = true;
  };

  // The page changes at once; the server keeps the choice for the next start.
  const choose = async (theme: Theme) => {
    const before = app.theme.current;
    app.theme.apply(theme);
    message.clear();
    try {
      const saved = await app.client.saveSettings({ tema: theme });
      if (app.status) app.status.tema = saved.tema;
      message.show('Tema kaydedildi.', 'basari');
    } catch (error) {
      app.theme.apply(before);
      select(before);
      if (!quiet(error)) message.show(text(error), 'hata');
    }
  };

  const element = card(
    'Görünüm',
    h(
      'fieldset',
      { class: 'secenekler' },
      h('legend', {}, 'Tema'),
      ...options,
    ),
    message.element,
  );
  return { element, select };
}

function schoolCard(app: App) {
  const initial = app.schoolName;
  const name = new Field({ label: 'Okul adı', name: 'okul_adi', autocomplete: 'organization', value: initial });
  const message = new Message();
  const submit = h('button', { type: 'submit', class: 'dugme' }, 'Kaydet');
  const form = h('form', { novalidate: true, class: 'form' }, name.element, message.element, h('div', { class: 'eylemler' }, submit));
  let edited = false;
  name.input.addEventListener('input', () => {
    edited = true;
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    message.clear();
    if (!showFieldErrors([[name, schoolNameProblem(name.value)]])) return;
    void whileBusy(submit, 'Kaydediliyor…', async () => {
      try {
        const saved = await app.client.saveSettings({ okul_adi: name.value.trim() });
        app.setSchoolName(saved.okul_adi ?? '');
        name.value = saved.okul_adi ?? '';
        message.show('Okul adı kaydedildi.', 'basari');
      } catch (error) {
        if (error instanceof ApiError && error.kind === 'invalid' && error.fields.okul_adi) {
          showFieldErrors([[name, error.fields.okul_adi]]);
        } else if (!quiet(error)) {
          message.show(text(error), 'hata');
        }
      }
    });
  });
  return {
    element: card('Okul', form),
    message,
    edited: () => edited,
    set: (value: string) => {
      name.value = value;
    },
  };
}

function passwordCard(app: App): HTMLElement {
  const current = new Field({
    label: 'Şu anki parola ya da kurtarma anahtarı',
    name: 'mevcut',
    type: 'password',
    autocomplete: 'current-password',
  });
  const fresh = new Field({
    label: 'Yeni parola',
    name: 'yeni_parola',
    type: 'password',
    autocomplete: 'new-password',
    hint: 'En az 8 karakter.',
  });
  const repeat = new Field({ label: 'Yeni parola (tekrar)', name: 'yeni_parola_tekrar', type: 'password', autocomplete: 'new-password' });
  const message = new Message();
  const submit = h('button', { type: 'submit', class: 'dugme' }, 'Parolayı değiştir');
  const form = h(
    'form',
    { novalidate: true, class: 'form' },
    current.element,
    fresh.element,
    repeat.element,
    revealToggle('Parolaları göster', [current, fresh, repeat]),
    message.element,
    h('div', { class: 'eylemler' }, submit),
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    message.clear();
    const freshProblem = newPasswordProblem(fresh.value);
    const ok = showFieldErrors([
      [current, current.value === '' ? PROBLEMS.required : undefined],
      [fresh, freshProblem],
      [repeat, freshProblem ? undefined : repeatProblem(fresh.value, repeat.value)],
    ]);
    if (!ok) return;
    void whileBusy(submit, 'Değiştiriliyor…', async () => {
      try {
        const answer = await app.client.changePassword(current.value, fresh.value);
        for (const field of [current, fresh, repeat]) field.value = '';
        const done = 'Parola değiştirildi. Değişiklikten önce bir yedek alındı; kurtarma anahtarınız aynı kaldı.';
        message.show(answer.uyari ? `${done} ${answer.uyari}` : done, answer.uyari ? 'uyari' : 'basari');
      } catch (error) {
        if (error instanceof ApiError && error.kind === 'wrong-secret') {
          showFieldErrors([[current, error.message]]);
        } else if (error instanceof ApiError && error.kind === 'invalid' && (error.fields.mevcut || error.fields.yeni_parola)) {
          showFieldErrors([
            [current, error.fields.mevcut],
            [fresh, error.fields.yeni_parola],
          ]);
        } else if (!quiet(error)) {
          message.show(text(error), 'hata');
        }
      }
    });
  });
  return card(
    'Parolayı değiştir',
    h('p', { class: 'ipucu' }, 'Kurtarma anahtarınız değişmez: kâğıttaki anahtar geçerli kalır.'),
    form,
  );
}
