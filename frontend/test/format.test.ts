import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { backupKind, formatDay, formatSize, formatTimestamp, parseLocalTimestamp } from '../src/format.ts';

describe('formatSize', () => {
  const cases: Array<[bytes: number, shown: string]> = [
    [0, '0 bayt'],
    [1, '1 bayt'],
    [1023, '1023 bayt'],
    [1024, '1 KB'],
    [1536, '1,5 KB'],
    [10 * 1024 - 52, '9,9 KB'],
    // 9,96 KB rounds to ten and loses its decimal.
    [10 * 1024 - 40, '10 KB'],
    [512 * 1024, '512 KB'],
    // Just under one MB would read "1024 KB".
    [1024 * 1024 - 20, '1 MB'],
    [Math.round(2.25 * 1024 * 1024), '2,3 MB'],
    [57 * 1024 * 1024 + 300 * 1024, '57 MB'],
    [3 * 1024 ** 3, '3 GB'],
    [-1, '—'],
    [Number.NaN, '—'],
  ];
  for (const [bytes, shown] of cases) {
    test(`${bytes} → ${shown}`, () => assert.equal(formatSize(bytes), shown));
  }
});

describe('parseLocalTimestamp', () => {
  test('reads the API stamp as local time', () => {
    const date = parseLocalTimestamp('2025-03-15T14:30:12');
    assert.ok(date);
    assert.deepEqual(
      [date.getFullYear(), date.getMonth(), date.getDate(), date.getHours(), date.getMinutes(), date.getSeconds()],
      [2025, 2, 15, 14, 30, 12],
    );
  });

  test('a stamp with a zone is read in that zone', () => {
    assert.equal(parseLocalTimestamp('2025-03-15T11:30:00Z')?.toISOString(), '2025-03-15T11:30:00.000Z');
    assert.equal(parseLocalTimestamp('2025-03-15T14:30:00+03:00')?.toISOString(), '2025-03-15T11:30:00.000Z');
  });

  for (const text of ['', 'dün', '2025-03-15', '2025-02-30T10:00:00', '2025-13-01T10:00', '15.03.2025 14:30']) {
    test(`refuses ${JSON.stringify(text)}`, () => assert.equal(parseLocalTimestamp(text), undefined));
  }
});

describe('formatTimestamp', () => {
  const now = new Date(2025, 2, 1, 9, 0); // 1 Mart 2025, 09:00
  const cases: Array<[stamp: string, shown: string]> = [
    ['2025-03-01T08:05:00', 'Bugün 08:05'],
    ['2025-03-01T23:59:59', 'Bugün 23:59'],
    // The day before the first of March is the last of February, whatever the hour.
    ['2025-02-28T00:00:00', 'Dün 00:00'],
    ['2025-02-27T23:59:00', '27 Şubat 2025, 23:59'],
    ['2024-12-31T18:45:00', '31 Aralık 2024, 18:45'],
    ['2025-08-07T07:07:00', '7 Ağustos 2025, 07:07'],
    ['bozuk', 'bozuk'],
  ];
  for (const [stamp, shown] of cases) {
    test(`${stamp} → ${shown}`, () => assert.equal(formatTimestamp(stamp, now), shown));
  }

  test('yesterday across a year', () => {
    assert.equal(formatTimestamp('2024-12-31T12:00:00', new Date(2025, 0, 1, 0, 30)), 'Dün 12:00');
  });

  test('month names carry their Turkish letters', () => {
    const names = Array.from({ length: 12 }, (_, month) => formatDay(new Date(2025, month, 1)).split(' ')[1]);
    assert.deepEqual(names, [
      'Ocak', 'Şubat', 'Mart', 'Nisan', 'Mayıs', 'Haziran', 'Temmuz', 'Ağustos', 'Eylül', 'Ekim', 'Kasım', 'Aralık',
    ]);
  });
});

describe('backupKind', () => {
  const cases: Array<[name: string, kind: string]> = [
    ['gunluk-2025-03-15.tsbak', 'Günlük'],
    ['elle-2025-03-15-143012.tsbak', 'Elle alınan'],
    ['pre-migrate-2025-03-15-143012.tsbak', 'Güncelleme öncesi'],
    ['gecis-2025-03-15-143012.tsbak', 'Parola değişikliği öncesi'],
    ['benim-yedegim.tsbak', 'Diğer'],
    // The prefix must begin the name.
    ['eski-gunluk-2025-03-15.tsbak', 'Diğer'],
  ];
  for (const [name, kind] of cases) {
    test(`${name} → ${kind}`, () => assert.equal(backupKind(name), kind));
  }
});
