import type { Backup } from './api.ts';

export type SealTone = 'iyi' | 'uyari' | 'bilgi';

// One line on the home page that says whether the backups are protected.
export function sealSummary(backups: readonly Backup[]): { tone: SealTone; text: string } {
  if (backups.length === 0) {
    return { tone: 'bilgi', text: 'Henüz yedek yok.' };
  }
  const plain = backups.filter((backup) => !backup.sifreli).length;
  if (plain === 0) {
    return { tone: 'iyi', text: 'Yedekler şifreli: yalnızca parolanızla ya da kurtarma anahtarınızla açılabilir.' };
  }
  if (plain === backups.length) {
    return { tone: 'uyari', text: 'Yedekler şifresiz: bu bilgisayara erişen herkes onları açabilir.' };
  }
  return {
    tone: 'uyari',
    text: `${backups.length} yedekten ${plain} tanesi şifresiz: bu bilgisayara erişen herkes onları açabilir.`,
  };
}
