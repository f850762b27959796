// The hosted application's API. Every failure becomes an ApiError with a Turkish message; a closed lock
// (423) and the session guard's refusal (403) are also reported to the application, which then shows
// the lock page or the page asking to reopen the program.

export type Theme = 'acik' | 'koyu' | 'sistem';

export interface Status {
  kurulum_tamam: boolean;
  kilitli: boolean;
  okul_adi: string | null;
  surum: string | null;
  tema: Theme;
}

export interface Backup {
  ad: string;
  tarih: string;
  boyut: number;
  sifreli: boolean;
}

export interface Settings {
  okul_adi: string | null;
  tema: Theme;
}

// What the user may be told after the lock opened or the password changed (the key upkeep's warning).
export interface Notice {
  uyari?: string | null;
}

export type FailureKind =
  | 'locked' // 423: the lock is closed
  | 'denied' // 403: the session guard refused the request
  | 'invalid' // 400: fields named in `fields`
  | 'wrong-secret' // 401
  | 'refused' // another 4xx or 503: the server's message says why
  | 'server' // 5xx
  | 'network'; // no answer at all

export const MESSAGES = {
  locked: 'Uygulama kilitli; önce parola ya da kurtarma anahtarıyla kilidi açın.',
  denied: 'Program bu isteği kabul etmedi. Programı kapatıp yeniden açın.',
  invalid: 'Girilen bilgilerde hata var.',
  'wrong-secret': 'Parola ya da kurtarma anahtarı yanlış.',
  refused: 'İstek yerine getirilemedi.',
  server: 'Programda beklenmeyen bir hata oluştu. Ayrıntı uygulama günlüğündedir.',
  network: 'Programa ulaşılamadı. Programı kapatıp yeniden açın.',
} as const satisfies Record<FailureKind, string>;

export class ApiError extends Error {
  constructor(
    readonly kind: FailureKind,
    readonly status: number,
    message: string,
    readonly code: string | null = null,
    readonly fields: Readonly<Record<string, string>> = {},
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export function kindOf(status: number): FailureKind {
  if (status === 423) return 'locked';
  if (status === 403) return 'denied';
  if (status === 400) return 'invalid';
  if (status === 401) return 'wrong-secret';
  if (status >= 500 && status !== 503) return 'server';
  return 'refused';
}

function asRecord(value: unknown): Record<string, unknown> | undefined {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : undefined;
}

// The server's error body {"code", "message", "fields"}; whatever is missing or of another shape falls
// back to the message for the kind.
export function errorFromAnswer(status: number, body: unknown): ApiError {
  const kind = kindOf(status);
  const record = asRecord(body);
  const code = typeof record?.code === 'string' ? record.code : null;
  const serverMessage = typeof record?.message === 'string' && record.message.trim() !== '' ? record.message : null;
  // A 500 carries the server's inner words; the user is told where the details are.
  const message = kind === 'server' || serverMessage === null ? MESSAGES[kind] : serverMessage;
  const fields: Record<string, string> = {};
  const given = asRecord(record?.fields);
  if (given) {
    for (const [name, text] of Object.entries(given)) {
      if (typeof text === 'string') fields[name] = text;
    }
  }
  return new ApiError(kind, status, message, code, fields);
}

export interface ClientOptions {
  fetch?: typeof fetch;
  // Called before the error is thrown, so that the application can change page.
  onLocked?: () => void;
  onDenied?: () => void;
}

export class Client {
  private readonly fetcher: typeof fetch;

  constructor(private readonly options: ClientOptions = {}) {
    this.fetcher = options.fetch ?? ((input, init) => fetch(input, init));
  }

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const init: RequestInit = {
      method,
      headers: body === undefined ? { Accept: 'application/json' } : { Accept: 'application/json', 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      cache: 'no-store',
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    let response: Response;
    try {
      response = await this.fetcher(path, init);
    } catch {
      throw new ApiError('network', 0, MESSAGES.network);
    }
    let parsed: unknown = undefined;
    const text = await response.text().catch(() => '');
    if (text !== '') {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = undefined;
      }
    }
    if (response.ok) {
      if (parsed === undefined) throw new ApiError('server', response.status, MESSAGES.server);
      return parsed as T;
    }
    const error = errorFromAnswer(response.status, parsed);
    if (error.kind === 'locked') this.options.onLocked?.();
    if (error.kind === 'denied') this.options.onDenied?.();
    throw error;
  }

  status(): Promise<Status> {
    return this.request('GET', '/api/v1/setup/status/');
  }

  setUp(okul_adi: string, parola: string): Promise<{ kurtarma_anahtari: string }> {
    return this.request('POST', '/api/v1/setup/', { okul_adi, parola });
  }

  unlockWithPassword(parola: string): Promise<Notice> {
    return this.request('POST', '/api/v1/kilit/ac/', { parola });
  }

  unlockWithRecoveryKey(kurtarma_anahtari: string): Promise<Notice> {
    return this.request('POST', '/api/v1/kilit/ac/', { kurtarma_anahtari });
  }

  lock(): Promise<unknown> {
    return this.request('POST', '/api/v1/kilit/kapat/', {});
  }

  changePassword(mevcut: string, yeni_parola: string): Promise<Notice> {
    return this.request('POST', '/api/v1/parola/', { mevcut, yeni_parola });
  }

  backups(): Promise<Backup[]> {
    return this.request('GET', '/api/v1/yedekler/');
  }

  takeBackup(): Promise<{ ad: string }> {
    return this.request('POST', '/api/v1/yedekler/', {});
  }

  settings(): Promise<Settings> {
    return this.request('GET', '/api/v1/ayarlar/');
  }

  saveSettings(change: Partial<Settings>): Promise<Settings> {
    return this.request('PUT', '/api/v1/ayarlar/', change);
  }
}
