// An in-memory backend for tests: command handlers by name, events emitted by the test.
import type { Handler, Transport, Unlisten } from '../lib/transport';
import { PlatformError } from '../lib/transport';

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown;

// A command's refusal, as the transport rejects with it.
export class Refusal {
  constructor(readonly error: unknown) {}
}

export class FakeTransport implements Transport {
  calls: { command: string; args?: Record<string, unknown> }[] = [];
  private handlers = new Map<number, { event: string; handler: Handler }>();
  private nextId = 1;

  constructor(public commands: Record<string, CommandHandler> = {}) {}

  async invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.commands[command];
    if (!handler) throw new PlatformError(`Command ${command} not found`, 404);
    const result = await handler(args);
    if (result instanceof Refusal) throw result.error;
    return result;
  }

  async listen(event: string, handler: Handler): Promise<Unlisten> {
    const id = this.nextId++;
    this.handlers.set(id, { event, handler });
    return () => {
      this.handlers.delete(id);
    };
  }

  emit(event: string, payload: unknown) {
    for (const h of [...this.handlers.values()]) if (h.event === event) h.handler({ event, payload });
  }

  listeners(event: string) {
    return [...this.handlers.values()].filter((h) => h.event === event).length;
  }

  called(command: string) {
    return this.calls.filter((c) => c.command === command);
  }
}
