// UiSettingsStore: the main page's one copy of AppSettings. Every change is shown at once, sent
// through its key's command and rolled back when the backend refuses or the call fails.
import { create } from 'zustand';
import { commands, type ResultEnvelope } from './commands';
import { readSettings, readStartSettings, type SettingsRead } from './startSettings';
import { listen } from './transport';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AppSettings = Record<string, any>;

export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
}

const DEFAULT_DEVICE: AudioDevice = { index: 'default', name: 'Default', is_default: true };

// Keys sent as "change_<key>_setting" with their one argument.
const CHANGE_SETTING_KEYS: Record<string, string> = {
  audio_feedback: 'enabled', audio_feedback_volume: 'volume', sound_theme: 'theme', start_hidden: 'enabled',
  show_whats_new_on_update: 'enabled', whats_new_last_seen_version: 'version', shortcut_activation: 'activation',
  hold_threshold_ms: 'ms', translate_to_english: 'enabled', selected_language: 'language',
  overlay_position: 'position', debug_mode: 'enabled', word_correction_threshold: 'threshold', paste_delay_ms: 'ms',
  paste_delay_after_ms: 'ms', reliable_paste: 'enabled', paste_method: 'method', typing_tool: 'tool',
  external_script_path: 'path', clipboard_handling: 'handling', auto_submit: 'enabled', auto_submit_key: 'key',
  post_process_enabled: 'enabled', mute_while_recording: 'enabled', append_trailing_space: 'enabled',
  app_language: 'language', theme: 'theme', look: 'look', smart_capitalization: 'enabled',
  british_spelling: 'enabled', experimental_enabled: 'enabled', lazy_stream_close: 'enabled',
  overlay_style: 'style', vad_enabled: 'enabled', filler_word_removal_enabled: 'enabled', chinese_script: 'script',
  show_tray_icon: 'enabled', vocrin_accelerator: 'accelerator', ort_accelerator: 'accelerator',
};

const deviceArg = (v: unknown) => (v === 'Default' || v == null ? 'default' : v);

// The other keys: their command and how the value becomes its argument.
const OTHER_KEYS: Record<string, [string, (v: unknown) => unknown]> = {
  format_mode: ['setFormatMode', (v) => v],
  format_tone: ['setFormatTone', (v) => v],
  format_backend: ['setFormatBackend', (v) => v],
  always_on_microphone: ['updateMicrophoneMode', (v) => v],
  autostart_enabled: ['changeAutostartSetting', (v) => v],
  update_checks_enabled: ['changeUpdateChecksSetting', (v) => v],
  selected_microphone: ['setSelectedMicrophone', deviceArg],
  selected_channel: ['setSelectedChannel', (v) => v ?? null],
  clamshell_microphone: ['setClamshellMicrophone', (v) => (v === 'Default' ? 'default' : v)],
  selected_output_device: ['setSelectedOutputDevice', deviceArg],
  recording_retention_period: ['updateRecordingRetentionPeriod', (v) => v],
  custom_words: ['updateCustomWords', (v) => v],
  output_language: ['updateOutputLanguage', (v) => v],
  my_languages: ['updateMyLanguages', (v) => v],
  learn_corrections: ['updateLearnCorrections', (v) => v],
  replacements: ['updateReplacements', (v) => v],
  screen_context: ['updateScreenContext', (v) => v],
  allow_url_control: ['updateAllowUrlControl', (v) => v],
  snippets: ['updateSnippets', (v) => v],
  history_limit: ['updateHistoryLimit', (v) => v],
  post_process_selected_prompt_id: ['setPostProcessSelectedPrompt', (v) => v],
  log_level: ['setLogLevel', (v) => v],
  vad_backend: ['changeVadBackendSetting', (v) => v],
  vocrin_gpu_device: ['changeVocrinGpuDevice', (v) => v],
  extra_recording_buffer_ms: ['changeExtraRecordingBufferSetting', (v) => v],
};

const STORE_ONLY = new Set(['bindings', 'selected_model']);

const camel = (s: string) => s.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

class RefusedError extends Error {
  constructor(readonly error: unknown) {
    super(typeof error === 'string' ? error : JSON.stringify(error));
  }
}

// Called with the refusal text of a settings write that the page reports to the user.
let reportError: (message: string) => void = () => {};
export function setSettingsErrorReporter(report: (message: string) => void) {
  reportError = report;
}

function normalise(s: AppSettings): AppSettings {
  return {
    ...s,
    always_on_microphone: s.always_on_microphone ?? false,
    selected_microphone: s.selected_microphone ?? 'Default',
    clamshell_microphone: s.clamshell_microphone ?? 'Default',
    selected_output_device: s.selected_output_device ?? 'Default',
  };
}

function withDefaultDevice(list: AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE, ...list.filter((d) => d.name !== 'Default' && d.name !== 'default')];
}

// Sends one key. Resolves when the backend took it; throws when it must be rolled back.
async function sendSetting(key: string, value: unknown): Promise<void> {
  let answer: unknown;
  if (key in CHANGE_SETTING_KEYS) {
    answer = await commands[camel(`change_${key}_setting`)](value);
  } else if (key in OTHER_KEYS) {
    const [method, arg] = OTHER_KEYS[key];
    answer = await commands[method](arg(value));
  } else {
    if (!STORE_ONLY.has(key)) console.warn(`No handler for setting: ${key}`);
    return;
  }
  const env = answer as ResultEnvelope | undefined;
  if (env && typeof env === 'object' && 'status' in env && env.status === 'error') {
    if (key === 'vad_backend') reportError(String(env.error));
    throw new RefusedError(env.error);
  }
}

export interface UiSettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: { start: boolean; stop: boolean };
  postProcessModelOptions: Record<string, string[]>;
  updateChecksLocked: boolean | null;

  getSetting(key: string): unknown;
  isUpdatingKey(key: string): boolean;
  initialize(): Promise<void>;
  refreshSettings(read?: SettingsRead): Promise<void>;
  loadDefaultSettings(): Promise<void>;
  checkCustomSounds(): Promise<void>;
  loadUpdateChecksLocked(): Promise<void>;
  refreshAudioDevices(): Promise<void>;
  refreshOutputDevices(): Promise<void>;
  playTestSound(type: string): Promise<void>;
  updateSetting(key: string, value: unknown): Promise<void>;
  resetSetting(key: string): Promise<void>;
  updateBinding(id: string, binding: string): Promise<void>;
  resetBinding(id: string): Promise<void>;
  setPostProcessProvider(id: string): Promise<void>;
  updatePostProcessBaseUrl(providerId: string, url: string): Promise<void>;
  updatePostProcessApiKey(providerId: string, key: string): Promise<void>;
  updatePostProcessModel(providerId: string, model: string): Promise<void>;
  fetchPostProcessModels(providerId: string): Promise<string[]>;
}

export function createSettingsStore() {
  let initializing: Promise<void> | null = null;
  return create<UiSettingsState>()((set, get) => {
    const setUpdating = (key: string, on: boolean) =>
      set((s) => {
        const isUpdating = { ...s.isUpdating };
        if (on) isUpdating[key] = true;
        else delete isUpdating[key];
        return { isUpdating };
      });
    const patch = (fields: AppSettings) =>
      set((s) => (s.settings ? { settings: { ...s.settings, ...fields } } : {}));
    // A read of the settings may have been answered before a change the page made was stored:
    // keys being written when the read was asked, or written since, keep the page's value.
    let writeCount = 0;
    const lastWrite: Record<string, number> = {};
    const writing: Record<string, number> = {};
    const beginWrite = (key: string) => {
      lastWrite[key] = ++writeCount;
      writing[key] = (writing[key] ?? 0) + 1;
    };
    const endWrite = (key: string) => {
      if (--writing[key] === 0) delete writing[key];
    };
    const askRead = () => ({ count: writeCount, writing: new Set(Object.keys(writing)) });
    const keepNewer = (fresh: AppSettings, current: AppSettings | null, asked: ReturnType<typeof askRead>) => {
      if (!current) return fresh;
      for (const key of Object.keys(lastWrite))
        if ((lastWrite[key] > asked.count || asked.writing.has(key)) && key in current) fresh[key] = current[key];
      return fresh;
    };
    // A list asked for before the provider's address or key changed is not shown after the change.
    const modelListGeneration: Record<string, number> = {};
    const clearModels = (providerId: string) => {
      modelListGeneration[providerId] = (modelListGeneration[providerId] ?? 0) + 1;
      set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: [] } }));
    };

    return {
      settings: null,
      defaultSettings: null,
      isLoading: true,
      isUpdating: {},
      audioDevices: [DEFAULT_DEVICE],
      outputDevices: [DEFAULT_DEVICE],
      customSounds: { start: false, stop: false },
      postProcessModelOptions: {},
      updateChecksLocked: null,

      getSetting: (key) => get().settings?.[key],
      isUpdatingKey: (key) => get().isUpdating[key] === true,

      initialize() {
        if (!initializing) {
          initializing = (async () => {
            const s = get();
            // The defaults are read when a setting is reset, not at the start.
            await Promise.all([s.refreshSettings(readStartSettings), s.checkCustomSounds(), s.loadUpdateChecksLocked()]);
            await listen('model-state-changed', () => void get().refreshSettings());
            await listen<{ setting?: string }>('settings-changed', (e) => {
              void get().refreshSettings();
              if (e.payload?.setting === 'selected_microphone') void get().refreshAudioDevices();
            });
          })();
        }
        return initializing;
      },

      async refreshSettings(read: SettingsRead = readSettings) {
        const asked = askRead();
        try {
          const r = await read();
          if (r.status === 'ok') set((s) => ({ settings: keepNewer(normalise(r.data), s.settings, asked), isLoading: false }));
          else {
            console.error('Failed to load settings:', r.error);
            set({ isLoading: false });
          }
        } catch (e) {
          console.error('Failed to load settings:', e);
          set({ isLoading: false });
        }
      },

      async loadDefaultSettings() {
        try {
          const r = await commands.getDefaultSettings();
          if (r.status === 'ok') set({ defaultSettings: r.data });
          else console.error('Failed to load default settings:', r.error);
        } catch (e) {
          console.error('Failed to load default settings:', e);
        }
      },

      async checkCustomSounds() {
        try {
          const sounds = await commands.checkCustomSounds();
          set({ customSounds: { start: !!sounds?.start, stop: !!sounds?.stop } });
        } catch (e) {
          console.error('Failed to check custom sounds:', e);
        }
      },

      async loadUpdateChecksLocked() {
        try {
          set({ updateChecksLocked: !!(await commands.isUpdateChecksLocked()) });
        } catch (e) {
          console.error('Failed to check update checks lock state:', e);
          set({ updateChecksLocked: false });
        }
      },

      async refreshAudioDevices() {
        try {
          const r = await commands.getAvailableMicrophones();
          set({ audioDevices: r.status === 'ok' ? withDefaultDevice(r.data) : [DEFAULT_DEVICE] });
        } catch (e) {
          console.error('Failed to load audio devices:', e);
          set({ audioDevices: [DEFAULT_DEVICE] });
        }
      },

      async refreshOutputDevices() {
        try {
          const r = await commands.getAvailableOutputDevices();
          set({ outputDevices: r.status === 'ok' ? withDefaultDevice(r.data) : [DEFAULT_DEVICE] });
        } catch (e) {
          console.error('Failed to load output devices:', e);
          set({ outputDevices: [DEFAULT_DEVICE] });
        }
      },

      async playTestSound(type) {
        try {
          await commands.playTestSound(type);
        } catch (e) {
          console.error(`Failed to play test sound (${type}):`, e);
        }
      },

      async updateSetting(key, value) {
        const hadSettings = get().settings !== null;
        const previous = get().settings?.[key];
        setUpdating(key, true);
        beginWrite(key);
        patch({ [key]: value });
        try {
          await sendSetting(key, value);
        } catch (e) {
          console.error(`Failed to update setting ${key}:`, e instanceof RefusedError ? e.error : e);
          if (hadSettings) patch({ [key]: previous });
        } finally {
          endWrite(key);
          setUpdating(key, false);
        }
      },

      async resetSetting(key) {
        if (!get().defaultSettings) await get().loadDefaultSettings();
        const defaults = get().defaultSettings;
        if (defaults && key in defaults) await get().updateSetting(key, defaults[key]);
      },

      async updateBinding(id, binding) {
        const updateKey = `binding_${id}`;
        const bindings = get().settings?.bindings ?? {};
        const previous: string | undefined = bindings[id]?.current_binding;
        const setBinding = (text: string) =>
          set((s) => {
            if (!s.settings) return {};
            const all = { ...(s.settings.bindings ?? {}) };
            all[id] = { ...(all[id] ?? {}), current_binding: text };
            return { settings: { ...s.settings, bindings: all } };
          });
        setUpdating(updateKey, true);
        setBinding(binding);
        try {
          const r = await commands.changeBinding(id, binding);
          if (r.status === 'error') throw new RefusedError(r.error);
          if (r.data && r.data.success === false) throw new Error(r.data.error || 'Failed to update binding');
        } catch (e) {
          console.error(`Failed to update binding ${id}:`, e);
          if (previous !== undefined) setBinding(previous);
          throw e;
        } finally {
          setUpdating(updateKey, false);
        }
      },

      async resetBinding(id) {
        const updateKey = `binding_${id}`;
        setUpdating(updateKey, true);
        try {
          await commands.resetBinding(id);
          await get().refreshSettings();
        } catch (e) {
          console.error(`Failed to reset binding ${id}:`, e);
        } finally {
          setUpdating(updateKey, false);
        }
      },

      async setPostProcessProvider(id) {
        const updateKey = 'post_process_provider_id';
        const previous = get().settings?.post_process_provider_id;
        setUpdating(updateKey, true);
        patch({ post_process_provider_id: id });
        clearModels(id);
        try {
          const r = await commands.setPostProcessProvider(id);
          if (r.status === 'error') throw new RefusedError(r.error);
          await get().refreshSettings();
        } catch (e) {
          console.error('Failed to set post-process provider:', e);
          if (previous !== undefined) patch({ post_process_provider_id: previous });
        } finally {
          setUpdating(updateKey, false);
        }
      },

      async updatePostProcessBaseUrl(providerId, url) {
        const updateKey = `post_process_base_url:${providerId}`;
        setUpdating(updateKey, true);
        try {
          const r = await commands.changePostProcessBaseUrlSetting(providerId, url);
          if (r.status === 'error') {
            console.error('Failed to persist base URL:', r.error);
            return;
          }
          const m = await commands.changePostProcessModelSetting(providerId, '');
          if (m.status === 'error') {
            console.error('Failed to reset model setting:', m.error);
            return;
          }
          clearModels(providerId);
          await get().refreshSettings();
        } catch (e) {
          console.error('Failed to update post-process base URL:', e);
        } finally {
          setUpdating(updateKey, false);
        }
      },

      async updatePostProcessApiKey(providerId, key) {
        const updateKey = `post_process_api_key:${providerId}`;
        setUpdating(updateKey, true);
        clearModels(providerId);
        try {
          await commands.changePostProcessApiKeySetting(providerId, key);
          await get().refreshSettings();
        } catch (e) {
          console.error('Failed to update post-process api key:', e);
        } finally {
          setUpdating(updateKey, false);
        }
      },

      async updatePostProcessModel(providerId, model) {
        const updateKey = `post_process_model:${providerId}`;
        setUpdating(updateKey, true);
        try {
          await commands.changePostProcessModelSetting(providerId, model);
          await get().refreshSettings();
        } catch (e) {
          console.error('Failed to update post-process model:', e);
        } finally {
          setUpdating(updateKey, false);
        }
      },

      async fetchPostProcessModels(providerId) {
        const updateKey = `post_process_models_fetch:${providerId}`;
        setUpdating(updateKey, true);
        const generation = modelListGeneration[providerId] ?? 0;
        try {
          const r = await commands.fetchPostProcessModels(providerId);
          if (r.status === 'ok') {
            if ((modelListGeneration[providerId] ?? 0) !== generation) return [];
            set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: r.data } }));
            return r.data as string[];
          }
          console.error('Failed to fetch models:', r.error);
          return [];
        } catch (e) {
          console.error('Failed to fetch models:', e);
          return [];
        } finally {
          setUpdating(updateKey, false);
        }
      },
    };
  });
}

export const useSettingsStore = createSettingsStore();
