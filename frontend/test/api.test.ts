import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ApiError, Client, MESSAGES, type FailureKind } from '../src/api.ts';

interface Sent {
  path: string;
  init: RequestInit;
}

// A client whose every request gets `answer`; what it sent is kept.
function clientAnswering(answer: () => Response | Promise<Response>) {
  const sent: Sent[] = [];
  const events: string[] = [];
  const client = new Client({
    fetch: async (input, init) => {
      sent.push({ path: String(input), init: init ?? {} });
      return answer();
    },
    onLocked: () => events.push('locked'),
    onDenied: () => events.push('denied'),
  });
  return { client, sent, events };
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof ApiError, `not an ApiError: ${String(error)}`);
    return error;
  }
  assert.fail('the call succeeded');
}

describe('error answers', () => {
  const cases: Array<{
    name: string;
    answer: () => Response;
    kind: FailureKind;
    message: string;
    fields?: Record<string, string>;
    events?: string[];
  }> = [
    {
      name: '400 keeps the message and the named fields',
      answer: () =>
        json(400, {
          code: 'gecersiz_istek',
          message: 'İstekteki bazı alanlar geçersiz.',
          fields: { parola: 'Parola en az 8 karakter olmalı.', okul_adi: 'Okul adı boş olamaz.', bozuk: 7 },
        }),
      kind: 'invalid',
      message: 'İstekteki bazı alanlar geçersiz.',
      fields: { parola: 'Parola en az 8 karakter olmalı.', okul_adi: 'Okul adı boş olamaz.' },
    },
    {
      name: '401 shows the server’s Turkish words',
      answer: () => json(401, { code: 'yanlis_sir', message: 'Parola ya da kurtarma anahtarı yanlış.', fields: {} }),
      kind: 'wrong-secret',
      message: 'Parola ya da kurtarma anahtarı yanlış.',
    },
    {
      name: '423 sends the application to the lock page',
      answer: () => json(423, { code: 'kilitli', message: 'Uygulama kilitli.', fields: {} }),
      kind: 'locked',
      message: 'Uygulama kilitli.',
      events: ['locked'],
    },
    {
      name: '403 from the guard sends the application to the page asking for a new start',
      answer: () => json(403, { code: 'forbidden', message: 'Bu isteğe izin verilmedi.', fields: {} }),
      kind: 'denied',
      message: 'Bu isteğe izin verilmedi.',
      events: ['denied'],
    },
    {
      name: '409 keeps the server’s reason',
      answer: () => json(409, { code: 'guvenlik_dosyasi_yok', message: 'Güvenlik dosyası bulunamadı.', fields: {} }),
      kind: 'refused',
      message: 'Güvenlik dosyası bulunamadı.',
    },
    {
      name: '503 from a skipped backup keeps the server’s reason',
      answer: () => json(503, { code: 'yedek_alinamadi', message: 'Yedek alınamadı.', fields: {} }),
      kind: 'refused',
      message: 'Yedek alınamadı.',
    },
    {
      name: '500 tells where to look, not the server’s inner text',
      answer: () => json(500, { code: 'server_error', message: 'std::bad_alloc', fields: {} }),
      kind: 'server',
      message: MESSAGES.server,
    },
    {
      name: 'a body that is not JSON falls back to the kind’s message',
      answer: () => new Response('<html>Bad Gateway</html>', { status: 502 }),
      kind: 'server',
      message: MESSAGES.server,
    },
    {
      name: 'an empty message falls back too',
      answer: () => json(401, { message: '   ' }),
      kind: 'wrong-secret',
      message: MESSAGES['wrong-secret'],
    },
    {
      name: 'a JSON array body is no error body',
      answer: () => json(400, ['parola']),
      kind: 'invalid',
      message: MESSAGES.invalid,
      fields: {},
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { client, events } = clientAnswering(c.answer);
      const error = await failure(client.backups());
      assert.equal(error.kind, c.kind);
      assert.equal(error.message, c.message);
      if (c.fields) assert.deepEqual(error.fields, c.fields);
      assert.deepEqual(events, c.events ?? []);
    });
  }

  test('no answer at all', async () => {
    const { client } = clientAnswering(() => {
      throw new TypeError('Failed to fetch');
    });
    const error = await failure(client.status());
    assert.equal(error.kind, 'network');
    assert.equal(error.message, MESSAGES.network);
  });

  test('a success whose body is not JSON is a failure, not undefined data', async () => {
    const { client } = clientAnswering(() => new Response('<!doctype html>', { status: 200 }));
    assert.equal((await failure(client.status())).kind, 'server');
  });
});

describe('requests', () => {
  test('JSON out and in, same-origin cookies, nothing cached', async () => {
    const { client, sent } = clientAnswering(() => json(201, { kurtarma_anahtari: 'ABCD-EF23' }));
    const answer = await client.setUp('Atatürk Ortaokulu', 'şifre123');
    assert.deepEqual(answer, { kurtarma_anahtari: 'ABCD-EF23' });
    const [request] = sent;
    assert.ok(request);
    assert.equal(request.path, '/api/v1/setup/');
    assert.equal(request.init.method, 'POST');
    assert.equal(request.init.credentials, 'same-origin');
    assert.equal(request.init.cache, 'no-store');
    assert.deepEqual(request.init.headers, { Accept: 'application/json', 'Content-Type': 'application/json' });
    assert.deepEqual(JSON.parse(String(request.init.body)), { okul_adi: 'Atatürk Ortaokulu', parola: 'şifre123' });
  });

  test('each call goes to its route with its body', async () => {
    const { client, sent } = clientAnswering(() => json(200, {}));
    await client.status();
    await client.unlockWithPassword('parola12');
    await client.unlockWithRecoveryKey('abcd-ef23');
    await client.lock();
    await client.changePassword('eski-parola', 'yeni-parola');
    await client.backups();
    await client.takeBackup();
    await client.settings();
    await client.saveSettings({ tema: 'koyu' });
    assert.deepEqual(
      sent.map(({ path, init }) => [init.method, path, init.body === undefined ? null : JSON.parse(String(init.body))]),
      [
        ['GET', '/api/v1/setup/status/', null],
        ['POST', '/api/v1/kilit/ac/', { parola: 'parola12' }],
        ['POST', '/api/v1/kilit/ac/', { kurtarma_anahtari: 'abcd-ef23' }],
        ['POST', '/api/v1/kilit/kapat/', {}],
        ['POST', '/api/v1/parola/', { mevcut: 'eski-parola', yeni_parola: 'yeni-parola' }],
        ['GET', '/api/v1/yedekler/', null],
        ['POST', '/api/v1/yedekler/', {}],
        ['GET', '/api/v1/ayarlar/', null],
        ['PUT', '/api/v1/ayarlar/', { tema: 'koyu' }],
      ],
    );
  });
});
