import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { Backup } from '../src/api.ts';
import { sealSummary } from '../src/backups.ts';
import { PATHS, routeFor } from '../src/routes.ts';
import { newPasswordProblem, PROBLEMS, repeatProblem, schoolNameProblem } from '../src/validation.ts';

describe('which page a state allows', () => {
  const fresh = { kurulum_tamam: false, kilitli: false };
  const locked = { kurulum_tamam: true, kilitli: true };
  const open = { kurulum_tamam: true, kilitli: false };
  const cases = [
    [fresh, '/', PATHS.setup],
    [fresh, '/kilit', PATHS.setup],
    [fresh, '/ayarlar', PATHS.setup],
    [locked, '/', PATHS.lock],
    [locked, '/ayarlar', PATHS.lock],
    [locked, '/kurulum', PATHS.lock],
    [locked, '/kilit/anahtar', PATHS.lockWithKey],
    [open, '/kilit', PATHS.home],
    [open, '/kurulum', PATHS.home],
    [open, '/ayarlar', PATHS.settings],
    [open, '/bilinmeyen/yol', PATHS.home],
  ] as const;
  for (const [status, path, page] of cases) {
    test(`${JSON.stringify(status)} ${path} → ${page}`, () => assert.equal(routeFor(status, path), page));
  }
});

describe('checks before asking the server', () => {
  test('the password is counted in characters, not bytes', () => {
    assert.equal(newPasswordProblem('şifre123'), undefined);
    assert.equal(newPasswordProblem('şifre12'), PROBLEMS.passwordShort);
    assert.equal(newPasswordProblem(''), PROBLEMS.passwordShort);
    // Eight emoji are eight characters, though sixteen UTF-16 units.
    assert.equal(newPasswordProblem('🔑'.repeat(8)), undefined);
    assert.equal(newPasswordProblem('🔑'.repeat(4)), PROBLEMS.passwordShort);
  });

  test('a school name of blanks is empty', () => {
    assert.equal(schoolNameProblem(' \t '), PROBLEMS.schoolNameEmpty);
    assert.equal(schoolNameProblem(' Atatürk Ortaokulu '), undefined);
  });

  test('the repeated password must be the same, blanks and case included', () => {
    assert.equal(repeatProblem('Parola-123', 'Parola-123'), undefined);
    assert.equal(repeatProblem('Parola-123', 'parola-123'), PROBLEMS.repeatDiffers);
    assert.equal(repeatProblem('Parola-123', 'Parola-123 '), PROBLEMS.repeatDiffers);
  });
});

describe('whether the backups are protected', () => {
  const backup = (ad: string, sifreli: boolean): Backup => ({ ad, tarih: '2025-03-15T14:30:12', boyut: 1, sifreli });
  test('by what the list holds', () => {
    assert.equal(sealSummary([]).tone, 'bilgi');
    assert.equal(sealSummary([backup('elle-1', true), backup('gunluk-1', true)]).tone, 'iyi');
    assert.deepEqual(sealSummary([backup('elle-1', true), backup('gunluk-1', false), backup('gunluk-2', false)]), {
      tone: 'uyari',
      text: '3 yedekten 2 tanesi şifresiz: bu bilgisayara erişen herkes onları açabilir.',
    });
    assert.equal(sealSummary([backup('gunluk-1', false)]).tone, 'uyari');
  });
});
