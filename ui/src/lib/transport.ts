// The page's one link to the backend: commands over POST /ipc/<name>, events over one
// Server-Sent Events stream per page. Tests swap in their own transport.

export type Unlisten = () => void;
export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}
export type Handler<T = unknown> = (e: BackendEvent<T>) => void;

export interface Transport {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: Handler, window?: string): Promise<Unlisten>;
}

// A failure of the platform or the transport, as opposed to a command's own refusal.
export class PlatformError extends Error {
  constructor(message: string, readonly status?: number) {
    super(message);
    this.name = 'PlatformError';
  }
}

export function windowLabel(): string {
  const w = globalThis as { __TIVOK_WINDOW__?: string; location?: Location };
  if (w.__TIVOK_WINDOW__) return w.__TIVOK_WINDOW__;
  return w.location?.pathname.startsWith('/src/overlay') ? 'recording_overlay' : 'main';
}

class HttpTransport implements Transport {
  private source: EventSource | null = null;
  private handlers = new Map<number, { event: string; handler: Handler; window?: string }>();
  private nextId = 1;

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    let res: Response;
    try {
      res = await fetch(`/ipc/${command}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Tivok-Window': windowLabel() },
        body: args === undefined ? '' : JSON.stringify(args),
      });
    } catch (e) {
      throw new PlatformError(String(e));
    }
    let body: { error?: unknown } | unknown = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    if (res.ok) return body;
    const error = (body as { error?: unknown } | null)?.error;
    if (res.status === 422) throw error;
    throw new PlatformError(typeof error === 'string' ? error : `HTTP ${res.status}`, res.status);
  }

  async listen(event: string, handler: Handler, window?: string): Promise<Unlisten> {
    this.ensureSource();
    const id = this.nextId++;
    this.handlers.set(id, { event, handler, window });
    return () => {
      this.handlers.delete(id);
    };
  }

  private ensureSource() {
    if (this.source) return;
    this.source = new EventSource(`/ipc/events?window=${encodeURIComponent(windowLabel())}`);
    this.source.onmessage = (message) => {
      let data: BackendEvent;
      try {
        data = JSON.parse(message.data);
      } catch {
        return;
      }
      for (const entry of [...this.handlers.values()]) {
        if (entry.event !== data.event) continue;
        if (entry.window && entry.window !== windowLabel()) continue;
        entry.handler({ event: data.event, payload: data.payload });
      }
    };
  }
}

let current: Transport | null = null;

export function transport(): Transport {
  if (!current) current = new HttpTransport();
  return current;
}

export function setTransport(t: Transport | null) {
  current = t;
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: Handler<T>): Promise<Unlisten> {
  return transport().listen(event, handler as Handler);
}

export async function once<T = unknown>(event: string, handler: Handler<T>): Promise<Unlisten> {
  let done = false;
  const unlisten = await listen<T>(event, (e) => {
    if (done) return;
    done = true;
    unlisten();
    handler(e);
  });
  return unlisten;
}
