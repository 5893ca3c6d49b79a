// BackendCommands: one asynchronous method per backend command. Enveloped methods answer
// {status: "ok", data} or {status: "error", error}; platform failures still throw.
import { COMMANDS, type CommandSpec } from './commands.gen';
import { invoke, PlatformError } from './transport';

export type ResultEnvelope<T = unknown> = { status: 'ok'; data: T } | { status: 'error'; error: unknown };

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type BackendCommands = Record<string, (...args: any[]) => Promise<any>>;

function argRecord(spec: CommandSpec, values: unknown[]): Record<string, unknown> | undefined {
  if (spec.args.length === 0) return undefined;
  const record: Record<string, unknown> = {};
  spec.args.forEach((key, i) => {
    record[key] = values[i] === undefined ? null : values[i];
  });
  return record;
}

export async function envelope<T>(call: Promise<T>): Promise<ResultEnvelope<T>> {
  try {
    return { status: 'ok', data: await call };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: 'error', error: e };
  }
}

function bind(spec: CommandSpec) {
  return (...values: unknown[]) => {
    const call = invoke(spec.name, argRecord(spec, values));
    return spec.plain ? call : envelope(call);
  };
}

export const commands: BackendCommands = Object.fromEntries(COMMANDS.map((spec) => [spec.method, bind(spec)]));

export { COMMANDS, PlatformError };
