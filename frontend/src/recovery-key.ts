// The recovery key as the user sees it once: groups of four symbols, read aloud or copied group by group.

export const GROUP_SIZE = 4;

// "abcd-ef23 gh45..." gives ["ABCD", "EF23", "GH45", ...]: separators and blanks are dropped and the
// symbols regrouped, so a key that arrives in another grouping is still shown the same way. Only ASCII
// letters are raised: in Turkish "i" would become "İ", which the key never holds.
export function groupRecoveryKey(key: string): string[] {
  const symbols = key.replace(/[\s-]+/g, '').replace(/[a-z]/g, (c) => c.toUpperCase());
  const groups: string[] = [];
  for (let i = 0; i < symbols.length; i += GROUP_SIZE) groups.push(symbols.slice(i, i + GROUP_SIZE));
  return groups;
}

// What a screen reader says for the key: each symbol separately, groups apart.
export function spokenRecoveryKey(groups: readonly string[]): string {
  return groups.map((group) => group.split('').join(' ')).join(', ');
}
