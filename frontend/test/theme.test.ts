import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { BRIDGE_OBJECT, TitleBarBridge, type BridgeHost } from '../src/bridge.ts';
import { shadeOf, ThemeController, type DarkQuery, type Shade } from '../src/theme.ts';

// The computer's dark-mode setting, switchable by the test.
class FakeQuery implements DarkQuery {
  private listeners: Array<() => void> = [];
  constructor(public matches: boolean) {}
  addEventListener(_type: 'change', listener: () => void): void {
    this.listeners.push(listener);
  }
  switchTo(dark: boolean): void {
    this.matches = dark;
    for (const listener of this.listeners) listener();
  }
}

function controller(query: FakeQuery | undefined) {
  const painted: Shade[] = [];
  const told: boolean[] = [];
  const theme = new ThemeController({ query, paint: (shade) => painted.push(shade), setDark: (dark) => told.push(dark) });
  return { theme, painted, told };
}

describe('theme', () => {
  test('the shade of each setting', () => {
    const cases = [
      ['acik', false, 'acik'],
      ['acik', true, 'acik'],
      ['koyu', false, 'koyu'],
      ['koyu', true, 'koyu'],
      ['sistem', false, 'acik'],
      ['sistem', true, 'koyu'],
    ] as const;
    for (const [theme, systemDark, shade] of cases) assert.equal(shadeOf(theme, systemDark), shade, `${theme} ${systemDark}`);
  });

  test('every change paints the page and tells the title bar', () => {
    const { theme, painted, told } = controller(new FakeQuery(false));
    theme.apply('koyu');
    theme.apply('acik');
    assert.deepEqual(painted, ['koyu', 'acik']);
    assert.deepEqual(told, [true, false]);
  });

  test('"sistem" follows the computer while the page is open', () => {
    const query = new FakeQuery(false);
    const { theme, painted, told } = controller(query);
    theme.apply('sistem');
    query.switchTo(true);
    query.switchTo(false);
    assert.deepEqual(painted, ['acik', 'koyu', 'acik']);
    assert.deepEqual(told, [false, true, false]);
  });

  test('a fixed theme ignores the computer', () => {
    const query = new FakeQuery(false);
    const { theme, painted } = controller(query);
    theme.apply('sistem');
    theme.apply('acik');
    query.switchTo(true);
    assert.deepEqual(painted, ['acik', 'acik']);
  });

  test('an engine without the media query shows "sistem" light', () => {
    const { theme, painted } = controller(undefined);
    theme.apply('sistem');
    assert.deepEqual(painted, ['acik']);
  });
});

// Qt's channel as the window provides it: the object list arrives in a callback, later.
function qtHost(objects: Record<string, unknown>, options: { connects?: boolean } = {}) {
  const calls: boolean[] = [];
  const pending: Array<() => void> = [];
  let channels = 0;
  const host: BridgeHost = {
    qt: { webChannelTransport: {} },
    QWebChannel: function QWebChannel(transport: unknown, ready: (channel: unknown) => void) {
      assert.equal(transport, host.qt?.webChannelTransport);
      channels += 1;
      if (options.connects !== false) pending.push(() => ready({ objects }));
    },
  };
  return {
    host,
    calls,
    channels: () => channels,
    // Lets the channel's answer arrive.
    deliver: () => pending.splice(0).forEach((run) => run()),
  };
}

describe('title bar bridge', () => {
  test('without the window nothing is called and nothing fails', () => {
    for (const host of [{}, { qt: {} }, { qt: { webChannelTransport: {} } }, { QWebChannel: 5, qt: { webChannelTransport: {} } }] as BridgeHost[]) {
      const bridge = new TitleBarBridge(host);
      assert.doesNotThrow(() => {
        bridge.setDark(true);
        bridge.connect();
      });
    }
  });

  test('the last wish reaches the title bar once the channel is up, then every change', () => {
    const calls: boolean[] = [];
    const fake = qtHost({ [BRIDGE_OBJECT]: { set_titlebar_theme: (dark: boolean) => calls.push(dark) } });
    const bridge = new TitleBarBridge(fake.host);
    bridge.setDark(true);
    bridge.setDark(false);
    assert.deepEqual(calls, []);
    fake.deliver();
    bridge.setDark(true);
    assert.deepEqual(calls, [false, true]);
    assert.equal(fake.channels(), 1, 'one channel for the page');
  });

  test('a channel script injected after the page started is found on the next look', () => {
    const calls: boolean[] = [];
    const fake = qtHost({ [BRIDGE_OBJECT]: { set_titlebar_theme: (dark: boolean) => calls.push(dark) } });
    const host: BridgeHost = { qt: fake.host.qt };
    const bridge = new TitleBarBridge(host);
    bridge.setDark(true);
    host.QWebChannel = fake.host.QWebChannel;
    bridge.connect();
    fake.deliver();
    assert.deepEqual(calls, [true]);
  });

  test('a channel without the object, or an object that throws, is ignored', () => {
    const absent = qtHost({ baskaNesne: {} });
    const throwing = qtHost({
      [BRIDGE_OBJECT]: {
        set_titlebar_theme: () => {
          throw new Error('kapandı');
        },
      },
    });
    for (const fake of [absent, throwing]) {
      const bridge = new TitleBarBridge(fake.host);
      bridge.setDark(true);
      assert.doesNotThrow(() => fake.deliver());
      assert.doesNotThrow(() => bridge.setDark(false));
    }
  });

  test('a channel constructor that throws leaves the page working', () => {
    const host: BridgeHost = {
      qt: { webChannelTransport: {} },
      QWebChannel: function QWebChannel() {
        throw new Error('transport closed');
      },
    };
    const bridge = new TitleBarBridge(host);
    assert.doesNotThrow(() => bridge.setDark(true));
  });
});
