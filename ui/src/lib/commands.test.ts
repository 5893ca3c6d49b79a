import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { COMMANDS, commands, envelope } from './commands';
import { PlatformError, setTransport } from './transport';
import { FakeTransport, Refusal } from '../test/fakeTransport';

afterEach(() => setTransport(null));

describe('command bindings', () => {
  it('bind every interface command of the backend table, in its order', () => {
    const table = readFileSync(join(__dirname, '../../../src/commands/command_table.cpp'), 'utf8');
    const backend = [...table.matchAll(/^\s*\{"([a-z0-9_]+)", "([^"]*)"/gm)].map((m) => ({
      name: m[1],
      args: m[2] ? m[2].split(',').map((p) => p.trim().split(' ')[0]) : [],
    }));
    const bound = backend.filter((c) => c.name !== 'share_image');
    expect(COMMANDS.map((c) => c.name)).toEqual(bound.map((c) => c.name));
    expect(COMMANDS).toHaveLength(183);
    expect(COMMANDS.filter((c) => c.plain)).toHaveLength(57);
    const byName = new Map(COMMANDS.map((c) => [c.name, c]));
    expect(byName.get('change_post_process_api_key_setting')?.args).toEqual(['providerId', 'apiKey']);
    expect(byName.get('set_overlay_dragged_position')?.args).toEqual(['centerX', 'centerY', 'width', 'height']);
    expect(byName.get('get_tivok_stats')?.method).toBe('getTivokStats');
    expect(byName.get('change_paste_method_setting')?.method).toBe('changePasteMethodSetting');
  });

  it('send positional arguments under their keys, and no record without arguments', async () => {
    const fake = new FakeTransport({ change_binding: () => ({ success: true }), is_portable: () => false, get_app_settings: () => ({}) });
    setTransport(fake);
    await commands.changeBinding('transcribe', 'ctrl+space');
    await commands.isPortable();
    await commands.getAppSettings();
    expect(fake.calls).toEqual([
      { command: 'change_binding', args: { id: 'transcribe', binding: 'ctrl+space' } },
      { command: 'is_portable', args: undefined },
      { command: 'get_app_settings', args: undefined },
    ]);
  });

  it('wrap enveloped answers; plain ones resolve or reject as they come', async () => {
    const fake = new FakeTransport({
      get_app_settings: () => ({ theme: 'dark' }),
      set_log_level: () => new Refusal('unknown variant `loud`'),
      is_portable: () => new Refusal('nope'),
    });
    setTransport(fake);
    expect(await commands.getAppSettings()).toEqual({ status: 'ok', data: { theme: 'dark' } });
    expect(await commands.setLogLevel('loud')).toEqual({ status: 'error', error: 'unknown variant `loud`' });
    await expect(commands.isPortable()).rejects.toBe('nope');
    // A platform failure is thrown, not turned into an envelope.
    await expect(commands.getHistoryEntries(null, 10)).rejects.toBeInstanceOf(PlatformError);
    await expect(envelope(Promise.reject(new TypeError('boom')))).rejects.toThrow('boom');
  });
});
