import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSettingsStore, setSettingsErrorReporter } from './settingsStore';
import { forgetStartSettings, readStartSettings } from './startSettings';
import { syncLookFromSettings, syncThemeFromSettings } from './theme';
import { setTransport } from './transport';
import { createI18n, syncInterfaceLanguage } from '../i18n';
import { FakeTransport, Refusal } from '../test/fakeTransport';

const SETTINGS = {
  theme: 'system',
  selected_microphone: 'USB Mic',
  selected_channel: 1,
  vad_backend: 'silero',
  post_process_provider_id: 'openai',
  bindings: { transcribe: { id: 'transcribe', current_binding: 'ctrl+alt+space' } },
};

let fake: FakeTransport;
let errors: string[];
beforeEach(() => {
  fake = new FakeTransport({
    get_app_settings: () => structuredClone(SETTINGS),
    get_default_settings: () => ({ theme: 'system', selected_channel: null }),
    check_custom_sounds: () => ({ start: true, stop: false }),
    is_update_checks_locked: () => false,
  });
  setTransport(fake);
  forgetStartSettings();
  errors = [];
  setSettingsErrorReporter((m) => errors.push(m));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

async function loaded() {
  const store = createSettingsStore();
  await store.getState().initialize();
  return store;
}

describe('UiSettingsStore', () => {
  it('loads everything once, normalises, and re-reads on backend changes', async () => {
    const store = await loaded();
    await store.getState().initialize();
    expect(fake.called('get_app_settings')).toHaveLength(1);
    const s = store.getState();
    expect(s.isLoading).toBe(false);
    expect(s.settings).toMatchObject({ always_on_microphone: false, clamshell_microphone: 'Default', selected_output_device: 'Default' });
    expect(s.customSounds).toEqual({ start: true, stop: false });
    expect(s.updateChecksLocked).toBe(false);

    fake.commands.get_available_microphones = () => [{ index: '0', name: 'default', is_default: false }, { index: '1', name: 'USB Mic', is_default: false }];
    fake.emit('settings-changed', { setting: 'selected_microphone', value: 'USB Mic' });
    fake.emit('model-state-changed', { event_type: 'loading_completed' });
    await vi.waitFor(() => expect(store.getState().audioDevices.map((d) => d.name)).toEqual(['Default', 'USB Mic']));
    expect(fake.called('get_app_settings')).toHaveLength(3);
  });

  // The language, theme, look and store of a starting page share one read; the defaults wait for
  // a reset, and a read after the start asks again.
  it('reads the settings once while a page starts', async () => {
    fake.commands.get_app_settings = () => structuredClone({ ...SETTINGS, theme: 'dark', look: 'diary', app_language: 'en' });
    const store = createSettingsStore();
    await Promise.all([
      syncInterfaceLanguage(createI18n(), () => 'en', readStartSettings),
      syncThemeFromSettings(readStartSettings),
      syncLookFromSettings(readStartSettings),
      store.getState().initialize(),
    ]);
    expect(fake.called('get_app_settings')).toHaveLength(1);
    expect(fake.called('get_default_settings')).toHaveLength(0);
    expect(store.getState().settings?.theme).toBe('dark');

    fake.commands.set_selected_channel = () => null;
    await store.getState().updateSetting('selected_channel', 2);
    await store.getState().resetSetting('selected_channel');
    expect(fake.called('get_default_settings')).toHaveLength(1);
    expect(fake.called('set_selected_channel').map((c) => c.args)).toEqual([{ channel: 2 }, { channel: null }]);

    await store.getState().refreshSettings();
    expect(fake.called('get_app_settings')).toHaveLength(2);
  });

  it('ends loading without settings when the first read fails', async () => {
    fake.commands.get_app_settings = () => new Refusal('store is locked');
    const store = await loaded();
    expect(store.getState().isLoading).toBe(false);
    expect(store.getState().settings).toBeNull();
  });

  it('shows a change at once and keeps it when the backend takes it', async () => {
    let release!: () => void;
    fake.commands.change_theme_setting = () => new Promise<null>((r) => (release = () => r(null)));
    const store = await loaded();
    const pending = store.getState().updateSetting('theme', 'dark');
    expect(store.getState().settings?.theme).toBe('dark');
    expect(store.getState().isUpdatingKey('theme')).toBe(true);
    release();
    await pending;
    expect(store.getState().settings?.theme).toBe('dark');
    expect(store.getState().isUpdatingKey('theme')).toBe(false);
    expect(fake.called('change_theme_setting')[0].args).toEqual({ theme: 'dark' });
  });

  it.each([
    ['a refusal', () => new Refusal('not while recording')],
    ['a thrown failure', () => Promise.reject(new Error('transport down'))],
  ])('restores the previous value after %s', async (_name, answer) => {
    fake.commands.set_selected_channel = answer;
    fake.commands.change_theme_setting = answer;
    const store = await loaded();
    await store.getState().updateSetting('selected_channel', 2);
    await store.getState().updateSetting('theme', 'dark');
    expect(store.getState().settings?.selected_channel).toBe(1);
    expect(store.getState().settings?.theme).toBe('system');
    expect(store.getState().isUpdating).toEqual({});
  });

  // A read answered by the backend before a change was stored must not take the change back.
  it.each([
    ['asked before the change', false],
    ['asked while the change is on its way', true],
  ])('keeps a change over an older settings read %s', async (_name, readDuringWrite) => {
    const backend = structuredClone(SETTINGS);
    let store!: Awaited<ReturnType<typeof loaded>>;
    let answerRead!: () => void;
    let read!: Promise<void>;
    const heldRead = () => {
      const snapshot = structuredClone(backend);
      return new Promise((r) => (answerRead = () => r(snapshot)));
    };
    fake.commands.change_theme_setting = (args) => {
      if (readDuringWrite) read = store.getState().refreshSettings();
      backend.theme = args?.theme as string;
      return null;
    };
    store = await loaded();
    fake.commands.get_app_settings = heldRead;
    if (!readDuringWrite) read = store.getState().refreshSettings();
    await store.getState().updateSetting('theme', 'dark');
    answerRead();
    await read;
    expect(store.getState().settings?.theme).toBe('dark');

    // A read asked after the change is stored shows what the backend holds.
    backend.theme = 'light';
    fake.commands.get_app_settings = () => structuredClone(backend);
    await store.getState().refreshSettings();
    expect(store.getState().settings?.theme).toBe('light');
  });

  it('reports a refused voice detector choice and restores it', async () => {
    fake.commands.change_vad_backend_setting = () => new Refusal('earshot is not available');
    const store = await loaded();
    await store.getState().updateSetting('vad_backend', 'earshot');
    expect(errors).toEqual(['earshot is not available']);
    expect(store.getState().settings?.vad_backend).toBe('silero');
  });

  it('sends each key through its command and argument', async () => {
    const store = await loaded();
    for (const c of ['set_selected_microphone', 'set_selected_output_device', 'set_clamshell_microphone', 'update_microphone_mode', 'change_app_language_setting'])
      fake.commands[c] = () => null;
    await store.getState().updateSetting('selected_microphone', 'Default');
    await store.getState().updateSetting('selected_output_device', null);
    await store.getState().updateSetting('clamshell_microphone', 'Built-in');
    await store.getState().updateSetting('always_on_microphone', true);
    await store.getState().updateSetting('app_language', 'he');
    expect(fake.calls.slice(-5)).toEqual([
      { command: 'set_selected_microphone', args: { deviceName: 'default' } },
      { command: 'set_selected_output_device', args: { deviceName: 'default' } },
      { command: 'set_clamshell_microphone', args: { deviceName: 'Built-in' } },
      { command: 'update_microphone_mode', args: { alwaysOn: true } },
      { command: 'change_app_language_setting', args: { language: 'he' } },
    ]);
  });

  it('keeps keys without a command in the store only', async () => {
    const store = await loaded();
    const before = fake.calls.length;
    await store.getState().updateSetting('shown_only_here', 3);
    await store.getState().updateSetting('selected_model', 'small');
    expect(fake.calls.length).toBe(before);
    expect(store.getState().settings).toMatchObject({ shown_only_here: 3, selected_model: 'small' });
    expect(vi.mocked(console.warn).mock.calls.map((c) => c[0])).toEqual(['No handler for setting: shown_only_here']);
  });

  it('restores a shortcut the backend did not take and passes the failure on', async () => {
    fake.commands.change_binding = () => ({ success: false, error: '' });
    const store = await loaded();
    await expect(store.getState().updateBinding('transcribe', 'ctrl+k')).rejects.toThrow('Failed to update binding');
    expect(store.getState().settings?.bindings.transcribe.current_binding).toBe('ctrl+alt+space');
    fake.commands.change_binding = () => ({ success: true });
    await store.getState().updateBinding('transcribe', 'ctrl+k');
    expect(store.getState().settings?.bindings.transcribe.current_binding).toBe('ctrl+k');
  });

  it('keeps the fetched models when a fetch is refused', async () => {
    let answer: unknown = ['gpt-a', 'gpt-b'];
    fake.commands.fetch_post_process_models = () => answer;
    const store = await loaded();
    expect(await store.getState().fetchPostProcessModels('openai')).toEqual(['gpt-a', 'gpt-b']);
    answer = new Refusal('401');
    expect(await store.getState().fetchPostProcessModels('openai')).toEqual([]);
    expect(store.getState().postProcessModelOptions.openai).toEqual(['gpt-a', 'gpt-b']);
  });

  it('drops a model list asked for before the base URL changed', async () => {
    let answer: (v: unknown) => void = () => {};
    fake.commands.fetch_post_process_models = () => new Promise((r) => { answer = r; });
    fake.commands.change_post_process_base_url_setting = () => null;
    fake.commands.change_post_process_model_setting = () => null;
    const store = await loaded();
    const stale = store.getState().fetchPostProcessModels('custom');
    await vi.waitFor(() => expect(fake.called('fetch_post_process_models')).toHaveLength(1));
    await store.getState().updatePostProcessBaseUrl('custom', 'http://localhost:8080/v1');
    answer(['from-the-old-address']);
    expect(await stale).toEqual([]);
    expect(store.getState().postProcessModelOptions.custom).toEqual([]);
    fake.commands.fetch_post_process_models = () => ['from-the-new-address'];
    expect(await store.getState().fetchPostProcessModels('custom')).toEqual(['from-the-new-address']);
    expect(store.getState().postProcessModelOptions.custom).toEqual(['from-the-new-address']);
  });

  it('puts the provider back when switching is refused', async () => {
    fake.commands.set_post_process_provider = () => new Refusal('unknown provider');
    const store = await loaded();
    await store.getState().setPostProcessProvider('nowhere');
    expect(store.getState().settings?.post_process_provider_id).toBe('openai');
  });

  it('a base URL change clears the model, and stops when the URL is refused', async () => {
    fake.commands.change_post_process_base_url_setting = () => new Refusal('bad url');
    fake.commands.change_post_process_model_setting = () => null;
    const store = await loaded();
    await store.getState().updatePostProcessBaseUrl('custom', 'ftp://x');
    expect(fake.called('change_post_process_model_setting')).toHaveLength(0);
    fake.commands.change_post_process_base_url_setting = () => null;
    await store.getState().updatePostProcessBaseUrl('custom', 'http://localhost:8080/v1');
    expect(fake.called('change_post_process_model_setting')[0].args).toEqual({ providerId: 'custom', model: '' });
  });
});
