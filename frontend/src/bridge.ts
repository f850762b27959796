// The window's bridge. Inside the program's window the page finds Qt's `qt.webChannelTransport` and the
// `QWebChannel` constructor that the window injects, and on that channel the object "titleBar" with the
// method `set_titlebar_theme(dark)`, which matches the native title bar to the page. A plain browser
// has none of this, and the page works the same without it.

export const BRIDGE_OBJECT = 'titleBar';

interface TitleBarObject {
  set_titlebar_theme?: (dark: boolean, answer?: (applied: unknown) => void) => unknown;
}

interface Channel {
  objects?: Record<string, TitleBarObject | undefined>;
}

type ChannelConstructor = new (transport: unknown, ready: (channel: Channel) => void) => unknown;

// The parts of `window` the bridge looks at.
export interface BridgeHost {
  qt?: { webChannelTransport?: unknown } | undefined;
  QWebChannel?: unknown;
}

export class TitleBarBridge {
  private wanted: boolean | undefined;
  private connecting = false;
  private object: TitleBarObject | undefined;

  constructor(private readonly host: BridgeHost) {}

  // Remembers the wish and passes it on as soon as the bridge is there. Never throws.
  setDark(dark: boolean): void {
    this.wanted = dark;
    if (this.object) this.send();
    else this.connect();
  }

  // Looks for the bridge again: the window may inject its script only once the document is ready.
  connect(): void {
    if (this.object || this.connecting) return;
    try {
      const transport = this.host.qt?.webChannelTransport;
      const Constructor = this.host.QWebChannel;
      if (transport === undefined || transport === null || typeof Constructor !== 'function') return;
      this.connecting = true;
      new (Constructor as ChannelConstructor)(transport, (channel) => {
        this.connecting = false;
        const object = channel?.objects?.[BRIDGE_OBJECT];
        if (!object || typeof object.set_titlebar_theme !== 'function') return;
        this.object = object;
        this.send();
      });
    } catch {
      this.connecting = false;
    }
  }

  private send(): void {
    if (this.wanted === undefined || !this.object) return;
    try {
      this.object.set_titlebar_theme?.(this.wanted);
    } catch {
      // The title bar is cosmetic; the page goes on.
    }
  }
}
