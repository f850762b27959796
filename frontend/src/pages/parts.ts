import { Field, h, uniqueId } from '../dom.ts';

// "Parolayı göster": switches the given password fields between hidden and readable text.
export function revealToggle(label: string, fields: readonly Field[]): HTMLElement {
  const id = uniqueId('goster');
  const box = h('input', { type: 'checkbox', id });
  box.addEventListener('change', () => {
    for (const field of fields) field.input.type = box.checked ? 'text' : 'password';
  });
  return h('div', { class: 'secim' }, box, h('label', { for: id }, label));
}

// A section of a page with its heading, named by it for screen readers.
export function card(title: string, ...content: Array<Node | null>): HTMLElement {
  const id = uniqueId('baslik');
  return h('section', { class: 'kart', 'aria-labelledby': id }, h('h2', { id }, title), ...content);
}
