import assert from 'node:assert/strict';
import { test } from 'node:test';
import { groupRecoveryKey, spokenRecoveryKey } from '../src/recovery-key.ts';

const GROUPS = ['ABCD', 'EF23', 'GH45', 'JK67', 'LM89', 'NPQR', 'STUV'];

test('the key is shown in groups of four however it arrives', () => {
  const cases: Array<[given: string, groups: string[]]> = [
    ['ABCD-EF23-GH45-JK67-LM89-NPQR-STUV', GROUPS],
    ['ABCDEF23GH45JK67LM89NPQRSTUV', GROUPS],
    ['  abcd ef23-gh45--jk67\tlm89 npqr stuv\n', GROUPS],
    ['AB-CDEF23', ['ABCD', 'EF23']],
    // A key whose length is not a multiple of four keeps its last, shorter group.
    ['ABCDE', ['ABCD', 'E']],
    ['', []],
  ];
  for (const [given, groups] of cases) assert.deepEqual(groupRecoveryKey(given), groups, JSON.stringify(given));
});

test('only ASCII letters are raised, never to a dotted capital', () => {
  // A Turkish locale would turn "i" into "İ"; the key alphabet holds neither, and the text is left for the
  // server to refuse rather than changed into something else.
  assert.deepEqual(groupRecoveryKey('abci'), ['ABCI']);
  assert.deepEqual(groupRecoveryKey('şçöü'), ['şçöü']);
});

test('a screen reader spells each symbol, groups apart', () => {
  assert.equal(spokenRecoveryKey(['AB2C', 'D3']), 'A B 2 C, D 3');
});
