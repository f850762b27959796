// Small helpers for building the pages without a view library.

type Child = Node | string | null | undefined | false;
type Attributes = Record<string, string | boolean | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Attributes = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === false) continue;
    element.setAttribute(name, value === true ? '' : value);
  }
  append(element, ...children);
  return element;
}

export function append(parent: Node, ...children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
}

let nextId = 0;
export function uniqueId(prefix: string): string {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

export interface FieldOptions {
  label: string;
  name: string;
  type?: 'text' | 'password';
  autocomplete?: string;
  hint?: string;
  value?: string;
  // Keys and codes: no spelling check, no automatic capitals.
  code?: boolean;
}

// A labelled input with its hint and the place for its error, tied together for screen readers.
export class Field {
  readonly element: HTMLDivElement;
  readonly input: HTMLInputElement;
  private readonly error: HTMLParagraphElement;
  private readonly hintId: string | undefined;

  constructor(options: FieldOptions) {
    const id = uniqueId(options.name);
    const errorId = `${id}-hata`;
    this.hintId = options.hint ? `${id}-ipucu` : undefined;
    this.input = h('input', {
      id,
      name: options.name,
      type: options.type ?? 'text',
      autocomplete: options.autocomplete ?? 'off',
      spellcheck: options.code ? 'false' : undefined,
      autocapitalize: options.code ? 'off' : undefined,
      class: options.code ? 'kod' : undefined,
      'aria-describedby': this.hintId,
    });
    if (options.value !== undefined) this.input.value = options.value;
    this.error = h('p', { id: errorId, class: 'alan-hatasi', hidden: true });
    this.element = h(
      'div',
      { class: 'alan' },
      h('label', { for: id }, options.label),
      options.hint ? h('p', { id: this.hintId, class: 'ipucu' }, options.hint) : null,
      this.input,
      this.error,
    );
  }

  get value(): string {
    return this.input.value;
  }

  set value(text: string) {
    this.input.value = text;
  }

  setError(message: string | undefined): void {
    const errorId = this.error.id;
    if (message) {
      this.error.textContent = message;
      this.error.hidden = false;
      this.input.setAttribute('aria-invalid', 'true');
      this.input.setAttribute('aria-describedby', [errorId, this.hintId].filter(Boolean).join(' '));
    } else {
      this.error.textContent = '';
      this.error.hidden = true;
      this.input.removeAttribute('aria-invalid');
      if (this.hintId) this.input.setAttribute('aria-describedby', this.hintId);
      else this.input.removeAttribute('aria-describedby');
    }
  }
}

// Sets each field's error (or clears it) and puts the focus on the first field in error. True when
// there was none.
export function showFieldErrors(fields: ReadonlyArray<[Field, string | undefined]>): boolean {
  let first: Field | undefined;
  for (const [field, message] of fields) {
    field.setError(message);
    if (message && !first) first = field;
  }
  if (first) {
    first.input.focus();
    first.input.select();
  }
  return first === undefined;
}

export type MessageTone = 'bilgi' | 'basari' | 'uyari' | 'hata';

// A line that says what just happened; read out by screen readers when it changes.
export class Message {
  readonly element: HTMLDivElement;

  constructor() {
    this.element = h('div', { class: 'mesaj', role: 'status', hidden: true });
  }

  show(text: string, tone: MessageTone = 'bilgi'): void {
    this.element.className = `mesaj mesaj-${tone}`;
    this.element.setAttribute('role', tone === 'hata' ? 'alert' : 'status');
    this.element.textContent = text;
    this.element.hidden = false;
  }

  clear(): void {
    this.element.textContent = '';
    this.element.hidden = true;
  }
}

// A button that shows it is working and cannot be pressed twice meanwhile.
export async function whileBusy<T>(button: HTMLButtonElement, busyText: string, work: () => Promise<T>): Promise<T> {
  const idle = button.textContent ?? '';
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = busyText;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = idle;
    // A disabled button loses the focus; give it back unless the user has moved on.
    if (hadFocus && button.isConnected && document.activeElement === document.body) button.focus();
  }
}
