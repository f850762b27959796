// Turkish display of sizes, dates and backup kinds. Written out by hand rather than through Intl, so
// that the window's engine and the test runner show exactly the same text.

const MONTHS = [
  'Ocak', 'Şubat', 'Mart', 'Nisan', 'Mayıs', 'Haziran',
  'Temmuz', 'Ağustos', 'Eylül', 'Ekim', 'Kasım', 'Aralık',
];

const UNITS = ['KB', 'MB', 'GB', 'TB'];

// "0 bayt", "512 bayt", "1,5 KB", "12 MB": one decimal below ten, whole numbers above, as the file
// manager shows them (1 KB = 1024 bayt).
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024) return `${Math.round(bytes)} bayt`;
  let value = bytes / 1024;
  let unit = 0;
  for (;;) {
    const rounded = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
    // 1023,96 KB would read "1024 KB": it belongs to the next unit.
    if (rounded >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit += 1;
      continue;
    }
    const text = Number.isInteger(rounded) ? String(rounded) : rounded.toFixed(1).replace('.', ',');
    return `${text} ${UNITS[unit]}`;
  }
}

// The API's local timestamps, "2025-03-15T14:30:12" (seconds optional). A text with a zone ("Z",
// "+03:00") is read in that zone. Absent for anything else.
export function parseLocalTimestamp(text: string): Date | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(?:\.\d+)?(Z|[+-]\d{2}:?\d{2})?$/.exec(text);
  if (!match) return undefined;
  const [, y, mo, d, h, mi, s, zone] = match;
  if (zone !== undefined) {
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? undefined : date;
  }
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s ?? '0'));
  // new Date rolls 31 February over into March; such a text is not a date.
  if (date.getMonth() !== Number(mo) - 1 || date.getDate() !== Number(d)) return undefined;
  return date;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

// "15 Mart 2025"
export function formatDay(date: Date): string {
  return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Bugün 14:30", "Dün 09:05", otherwise "15 Mart 2025, 14:30". A text that is not a timestamp is shown
// as it came.
export function formatTimestamp(text: string, now: Date = new Date()): string {
  const date = parseLocalTimestamp(text);
  if (!date) return text;
  const time = `${two(date.getHours())}:${two(date.getMinutes())}`;
  if (sameDay(date, now)) return `Bugün ${time}`;
  // By the calendar, not 24 hours back: the day before the 1st of March is the last of February.
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return `Dün ${time}`;
  return `${formatDay(date)}, ${time}`;
}

// What a backup is, from the start of its file name.
const KINDS: Array<[prefix: string, kind: string]> = [
  ['gunluk-', 'Günlük'],
  ['elle-', 'Elle alınan'],
  ['pre-migrate-', 'Güncelleme öncesi'],
  ['gecis-', 'Parola değişikliği öncesi'],
];

export function backupKind(name: string): string {
  for (const [prefix, kind] of KINDS) {
    if (name.startsWith(prefix)) return kind;
  }
  return 'Diğer';
}
