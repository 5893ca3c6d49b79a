import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { useSettingsStore, type AppSettings } from '../../lib/settingsStore';
import { platformName } from '../../lib/theme';
import { showToast } from '../../lib/toast';
import { SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import {
  autoSubmitShown, autoSubmitWrites, hasDraggedPosition, historyLimitShown, ortOptions,
  overlayPositionShown, parseHistoryLimit, pasteMethodOptions, RETENTION_VALUES, splitAccelerator, unloadShown,
  unloadValues, vocrinOptions, vocrinShown, type AvailableAccelerators, type Option, type Platform,
} from './advancedRules';

const store = () => useSettingsStore.getState();

export function Select({ label, value, options, onChange, disabled, placeholder }: {
  label: string;
  value: string;
  options: Option[];
  onChange: (v: string) => void;
  disabled?: boolean;
  placeholder?: string;
}) {
  const { t } = useTranslation();
  const known = options.some((o) => o.value === value);
  return (
    <select className="settings-select" aria-label={label} value={known ? value : ''} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {!known && <option value="">{placeholder ?? t('settings.advanced.selectOption')}</option>}
      {options.map((o) => (
        <option key={o.value} value={o.value} disabled={o.disabled}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function ToggleRow({ k, title, description, fallback, inline }: { k: string; title: string; description: string; fallback: boolean; inline?: boolean }) {
  const value = useSettingsStore((s) => (s.settings?.[k] as boolean | undefined) ?? fallback);
  const busy = useSettingsStore((s) => s.isUpdating[k] === true);
  return (
    <SettingRow title={title} description={description} inlineDescription={inline} testId={`row-${k}`}>
      <Toggle label={title} checked={value} busy={busy} onChange={(v) => void store().updateSetting(k, v)} />
    </SettingRow>
  );
}

function SelectRow({ k, title, description, fallback, options, children }: {
  k: string;
  title: string;
  description: string;
  fallback: string;
  options: Option[];
  children?: ReactNode;
}) {
  const value = useSettingsStore((s) => (s.settings?.[k] as string | undefined) ?? fallback);
  const busy = useSettingsStore((s) => s.isUpdating[k] === true);
  return (
    <SettingRow title={title} description={description} testId={`row-${k}`}>
      <Select label={title} value={value} options={options} disabled={busy} onChange={(v) => void store().updateSetting(k, v)} />
      {children}
    </SettingRow>
  );
}

function OverlayRows() {
  const { t } = useTranslation();
  const style = useSettingsStore((s) => (s.settings?.overlay_style as string | undefined) ?? 'live');
  const position = useSettingsStore((s) => overlayPositionShown(s.settings?.overlay_position));
  const dragged = useSettingsStore((s) => hasDraggedPosition(s.settings?.overlay_custom));
  const busy = useSettingsStore((s) => s.isUpdating.overlay_position === true);
  const choosePosition = async (v: string) => {
    if (hasDraggedPosition(store().settings?.overlay_custom)) await commands.resetOverlayPosition().catch((e: unknown) => console.error('Failed to reset the overlay position:', e));
    await store().updateSetting('overlay_position', v);
  };
  const reset = async () => {
    await commands.resetOverlayPosition().catch((e: unknown) => console.error('Failed to reset the overlay position:', e));
    await store().refreshSettings();
  };
  return (
    <>
      <SelectRow
        k="overlay_style"
        title={t('settings.advanced.overlay.style.title')}
        description={t('settings.advanced.overlay.style.description')}
        fallback="live"
        options={['none', 'minimal', 'live'].map((v) => ({ value: v, label: t(`settings.advanced.overlay.style.options.${v}`) }))}
      />
      {style !== 'none' && (
        <>
          <SettingRow title={t('settings.advanced.overlay.position.title')} description={t('settings.advanced.overlay.position.description')} testId="row-overlay_position">
            <Select
              label={t('settings.advanced.overlay.position.title')}
              value={position}
              disabled={busy}
              options={['bottom', 'top'].map((v) => ({ value: v, label: t(`settings.advanced.overlay.position.options.${v}`) }))}
              onChange={(v) => void choosePosition(v)}
            />
          </SettingRow>
          <SettingRow title={t('settings.advanced.overlay.drag.title')} description={t('settings.advanced.overlay.drag.description')} testId="row-move-pill">
            <button type="button" className="button-secondary" disabled={!dragged} onClick={() => void reset()}>
              {t('settings.advanced.overlay.drag.reset')}
            </button>
          </SettingRow>
        </>
      )}
    </>
  );
}

function UnloadRow() {
  const { t } = useTranslation();
  const debug = useSettingsStore((s) => s.settings?.debug_mode === true);
  const shown = useSettingsStore((s) => unloadShown(s.settings?.model_unload_timeout, debug));
  const choose = async (v: string) => {
    try {
      await commands.setModelUnloadTimeout(v);
    } catch (e) {
      console.error('Failed to update model unload timeout:', e);
      return;
    }
    await store().updateSetting('model_unload_timeout', v);
  };
  return (
    <SettingRow title={t('settings.advanced.modelUnload.title')} description={t('settings.advanced.modelUnload.description')} testId="row-model_unload_timeout">
      <Select label={t('settings.advanced.modelUnload.title')} value={shown} options={unloadValues(debug).map((v) => ({ value: v, label: t(`settings.advanced.modelUnload.options.${v}`) }))} onChange={(v) => void choose(v)} />
    </SettingRow>
  );
}

function TypingToolRow() {
  const { t } = useTranslation();
  const [tools, setTools] = useState<string[]>(['auto']);
  useEffect(() => {
    let live = true;
    commands
      .getAvailableTypingTools()
      .then((list: unknown) => live && setTools(Array.isArray(list) && list.length > 0 ? (list as string[]) : ['auto']))
      .catch(() => live && setTools(['auto']));
    return () => {
      live = false;
    };
  }, []);
  return (
    <SelectRow
      k="typing_tool"
      title={t('settings.advanced.typingTool.title')}
      description={t('settings.advanced.typingTool.description')}
      fallback="auto"
      options={tools.map((v) => ({ value: v, label: v === 'auto' ? t('settings.advanced.typingTool.options.auto') : v }))}
    />
  );
}

function OutputRows({ platform }: { platform: Platform }) {
  const { t } = useTranslation();
  const method = useSettingsStore((s) => (s.settings?.paste_method as string | undefined) ?? 'ctrl_v');
  const methodBusy = useSettingsStore((s) => s.isUpdating.paste_method === true);
  const script = useSettingsStore((s) => (s.settings?.external_script_path as string | undefined) ?? '');
  const settings = useSettingsStore((s) => s.settings);
  const submitBusy = useSettingsStore((s) => s.isUpdating.auto_submit === true || s.isUpdating.auto_submit_key === true);
  const methods = pasteMethodOptions(platform, method).map((o) => ({ value: o.value, label: t(o.key, o.args ?? {}), disabled: o.disabled }));
  const chooseSubmit = async (choice: string) => {
    for (const [k, v] of autoSubmitWrites(choice, store().settings?.auto_submit === true)) await store().updateSetting(k, v);
  };
  const submitOptions = ['off', 'enter', 'ctrl_enter', 'cmd_enter'].map((v) => ({
    value: v,
    label: t(`settings.advanced.autoSubmit.options.${v === 'cmd_enter' ? (platform === 'macos' ? 'cmdEnter' : 'superEnter') : v === 'ctrl_enter' ? 'ctrlEnter' : v}`),
  }));
  return (
    <SettingsGroup title={t('settings.advanced.groups.output')}>
      <SettingRow title={t('settings.advanced.pasteMethod.title')} description={t('settings.advanced.pasteMethod.description')} stacked={method === 'external_script'} testId="row-paste_method">
        <Select label={t('settings.advanced.pasteMethod.title')} value={method} options={methods} disabled={methodBusy} onChange={(v) => void store().updateSetting('paste_method', v)} />
        {method === 'external_script' && (
          <input
            className="settings-input w-72"
            aria-label={t('settings.advanced.pasteMethod.externalScriptPlaceholder')}
            placeholder="/path/to/your/script.sh"
            value={script}
            onChange={(e) => void store().updateSetting('external_script_path', e.target.value)}
          />
        )}
      </SettingRow>
      {platform === 'linux' && method === 'direct' && <TypingToolRow />}
      <SelectRow
        k="clipboard_handling"
        title={t('settings.advanced.clipboardHandling.title')}
        description={t('settings.advanced.clipboardHandling.description')}
        fallback="dont_modify"
        options={['dont_modify', 'copy_to_clipboard'].map((v) => ({ value: v, label: t(`settings.advanced.clipboardHandling.options.${v === 'dont_modify' ? 'dontModify' : 'copyToClipboard'}`) }))}
      />
      <SettingRow title={t('settings.advanced.autoSubmit.title')} description={t('settings.advanced.autoSubmit.description')} testId="row-auto_submit">
        <Select label={t('settings.advanced.autoSubmit.title')} value={autoSubmitShown(settings)} options={submitOptions} disabled={submitBusy} onChange={(v) => void chooseSubmit(v)} />
      </SettingRow>
    </SettingsGroup>
  );
}

// A lower limit deletes history at once, so a number below the stored limit waits until the user
// commits it (Enter or leaving the field); a number at or above it is written as it is typed, and
// drops the lower one waiting. The field stays enabled while its value is written, so that typing
// goes on; once left it shows the stored value.
function HistoryLimitRow() {
  const { t } = useTranslation();
  const stored = useSettingsStore((s) => historyLimitShown(s.settings?.history_limit));
  const busy = useSettingsStore((s) => s.isUpdating.history_limit === true);
  const field = useRef<HTMLInputElement>(null);
  const [draft, setDraft] = useState(String(stored));
  useEffect(() => {
    if (document.activeElement !== field.current) setDraft(String(stored));
  }, [stored]);
  // One write after the other, so that the last one typed is the one stored.
  const writes = useRef(Promise.resolve());
  const queued = useRef(0);
  // The last value sent while writes are on their way: the backend may hold it before the next.
  const lastSent = useRef<number | null>(null);
  const pending = useRef<number | null>(null);
  const storedNow = () => historyLimitShown(store().settings?.history_limit);
  const write = (n: number) => {
    queued.current += 1;
    lastSent.current = n;
    writes.current = writes.current
      .then(() => store().updateSetting('history_limit', n))
      .finally(() => {
        queued.current -= 1;
        if (queued.current === 0) lastSent.current = null;
      });
  };
  const change = (text: string) => {
    setDraft(text);
    const n = parseHistoryLimit(text);
    pending.current = null;
    if (n === null) return;
    const floor = Math.max(storedNow(), lastSent.current ?? 0);
    if (n >= floor) write(n);
    else pending.current = n;
  };
  const commit = () => {
    const n = pending.current;
    pending.current = null;
    if (n !== null) write(n);
    return n;
  };
  return (
    <SettingRow title={t('settings.debug.historyLimit.title')} description={t('settings.debug.historyLimit.description')} testId="row-history_limit">
      <input
        ref={field}
        type="number"
        className="settings-input w-24"
        aria-label={t('settings.debug.historyLimit.title')}
        aria-busy={busy}
        min={0}
        max={1000}
        value={draft}
        onChange={(e) => change(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
        }}
        onBlur={() => {
          const n = commit();
          setDraft(String(n ?? storedNow()));
        }}
      />
      <span className="text-sm">{t('settings.debug.historyLimit.entries')}</span>
    </SettingRow>
  );
}

function RetentionRow() {
  const { t } = useTranslation();
  const count = useSettingsStore((s) => historyLimitShown(s.settings?.history_limit));
  const value = useSettingsStore((s) => (s.settings?.recording_retention_period as string | undefined) ?? 'never');
  const busy = useSettingsStore((s) => s.isUpdating.recording_retention_period === true);
  return (
    <SettingRow title={t('settings.debug.recordingRetention.title')} description={t('settings.debug.recordingRetention.description')} testId="row-recording_retention_period">
      <Select
        label={t('settings.debug.recordingRetention.title')}
        value={value}
        disabled={busy}
        placeholder={t('settings.debug.recordingRetention.placeholder')}
        options={RETENTION_VALUES.map((v) => ({ value: v, label: t(`settings.debug.recordingRetention.${v === 'preserve_limit' ? 'preserveLimit' : v}`, { count }) }))}
        onChange={(v) => void store().updateSetting('recording_retention_period', v)}
      />
    </SettingRow>
  );
}

function ShortcutEngineRow() {
  const { t } = useTranslation();
  const value = useSettingsStore((s) => (s.settings?.keyboard_implementation as string | undefined) ?? 'framework');
  const choose = async (v: string) => {
    if (v === value) return;
    try {
      const r = await commands.changeKeyboardImplementationSetting(v);
      if (r.status === 'error') {
        console.error('Failed to update keyboard implementation:', r.error);
        showToast('error', String(r.error));
        return;
      }
      if (Array.isArray(r.data?.reset_bindings) && r.data.reset_bindings.length > 0) showToast('warning', t('settings.debug.keyboardImplementation.bindingsReset'));
      await store().refreshSettings();
    } catch (e) {
      console.error('Failed to update keyboard implementation:', e);
      showToast('error', e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <SettingRow title={t('settings.debug.keyboardImplementation.title')} description={t('settings.debug.keyboardImplementation.description')} testId="row-keyboard_implementation">
      <Select
        label={t('settings.debug.keyboardImplementation.title')}
        value={value}
        options={[{ value: 'framework', label: t('settings.debug.keyboardImplementation.system') }, { value: 'kelvo_keys', label: t('settings.debug.keyboardImplementation.listener') }]}
        onChange={(v) => void choose(v)}
      />
    </SettingRow>
  );
}

function AcceleratorRows() {
  const { t, i18n } = useTranslation();
  const [available, setAvailable] = useState<AvailableAccelerators | null>(null);
  const settings = useSettingsStore((s) => s.settings);
  const busy = useSettingsStore((s) => s.isUpdating.vocrin_accelerator === true || s.isUpdating.vocrin_gpu_device === true);
  const ortBusy = useSettingsStore((s) => s.isUpdating.ort_accelerator === true);
  useEffect(() => {
    let live = true;
    commands
      .getAvailableAccelerators()
      .then((a: AvailableAccelerators) => live && setAvailable(a))
      .catch((e: unknown) => console.error('Failed to read the accelerators:', e));
    return () => {
      live = false;
    };
  }, [i18n.language]);
  const vocrin = vocrinOptions(available, t('settings.advanced.acceleration.gpuDevice.auto'));
  const ort = ortOptions(available);
  const chooseVocrin = async (v: string) => {
    const { accelerator, device } = splitAccelerator(v);
    await store().updateSetting('vocrin_gpu_device', device);
    await store().updateSetting('vocrin_accelerator', accelerator);
  };
  return (
    <>
      <SettingRow title={t('settings.advanced.acceleration.vocrin.title')} description={t('settings.advanced.acceleration.vocrin.description')} testId="row-vocrin_accelerator">
        <Select label={t('settings.advanced.acceleration.vocrin.title')} value={vocrinShown(settings, vocrin)} options={vocrin} disabled={busy} onChange={(v) => void chooseVocrin(v)} />
      </SettingRow>
      {ort.length > 2 && (
        <SettingRow title={t('settings.advanced.acceleration.ort.title')} description={t('settings.advanced.acceleration.ort.description')} testId="row-ort_accelerator">
          <Select
            label={t('settings.advanced.acceleration.ort.title')}
            value={(settings?.ort_accelerator as string | undefined) ?? 'auto'}
            options={ort}
            disabled={ortBusy}
            onChange={(v) => void store().updateSetting('ort_accelerator', v)}
          />
        </SettingRow>
      )}
    </>
  );
}

function ExperimentalGroup({ settings }: { settings: AppSettings | null }) {
  const { t } = useTranslation();
  const showCloud = settings?.debug_mode === true || settings?.post_process_enabled === true;
  return (
    <SettingsGroup title={t('settings.advanced.groups.experimental')}>
      {showCloud && <ToggleRow k="post_process_enabled" title={t('settings.debug.postProcessingToggle.label')} description={t('settings.debug.postProcessingToggle.description')} fallback={false} inline />}
      <ShortcutEngineRow />
      <AcceleratorRows />
      <ToggleRow k="lazy_stream_close" title={t('settings.advanced.lazyStreamClose.label')} description={t('settings.advanced.lazyStreamClose.description')} fallback={false} />
      <SelectRow
        k="vad_backend"
        title={t('settings.advanced.vadBackend.title')}
        description={t('settings.advanced.vadBackend.description')}
        fallback="silero"
        options={[{ value: 'silero', label: 'Silero' }, { value: 'earshot', label: 'Earshot' }]}
      />
    </SettingsGroup>
  );
}

export function AdvancedPage() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const platform = platformName() as Platform;
  const experimental = settings?.experimental_enabled === true;
  return (
    <div className="page flex flex-col gap-5" data-page="advanced">
      <SettingsGroup title={t('settings.advanced.groups.app')}>
        <ToggleRow k="start_hidden" title={t('settings.advanced.startHidden.label')} description={t('settings.advanced.startHidden.description')} fallback={false} />
        <ToggleRow k="autostart_enabled" title={t('settings.advanced.autostart.label')} description={t('settings.advanced.autostart.description')} fallback={false} />
        <ToggleRow k="show_tray_icon" title={t('settings.advanced.showTrayIcon.label')} description={t('settings.advanced.showTrayIcon.description')} fallback={true} />
        <OverlayRows />
        <UnloadRow />
        <ToggleRow k="allow_url_control" title={t('settings.advanced.allowUrlControl.label')} description={t('settings.advanced.allowUrlControl.description')} fallback={false} />
        <ToggleRow k="experimental_enabled" title={t('settings.advanced.experimentalToggle.label')} description={t('settings.advanced.experimentalToggle.description')} fallback={false} />
      </SettingsGroup>
      <OutputRows platform={platform} />
      <SettingsGroup title={t('settings.advanced.groups.transcription')}>
        <ToggleRow k="vad_enabled" title={t('settings.advanced.voiceActivityDetection.title')} description={t('settings.advanced.voiceActivityDetection.description')} fallback={true} />
        <ToggleRow k="filler_word_removal_enabled" title={t('settings.advanced.fillerWordRemoval.title')} description={t('settings.advanced.fillerWordRemoval.description')} fallback={true} />
        <SelectRow
          k="chinese_script"
          title={t('settings.advanced.chineseScript.title')}
          description={t('settings.advanced.chineseScript.description')}
          fallback="as_transcribed"
          options={['as_transcribed', 'simplified', 'traditional'].map((v) => ({ value: v, label: t(`settings.advanced.chineseScript.options.${v === 'as_transcribed' ? 'asTranscribed' : v}`) }))}
        />
        <ToggleRow k="append_trailing_space" title={t('settings.debug.appendTrailingSpace.label')} description={t('settings.debug.appendTrailingSpace.description')} fallback={false} />
      </SettingsGroup>
      <SettingsGroup title={t('settings.advanced.groups.history')}>
        <HistoryLimitRow />
        <RetentionRow />
      </SettingsGroup>
      {experimental && <ExperimentalGroup settings={settings} />}
    </div>
  );
}
