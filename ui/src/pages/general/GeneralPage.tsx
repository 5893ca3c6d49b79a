import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { platform as services } from '../../lib/platform';
import { useSettingsStore, type AudioDevice } from '../../lib/settingsStore';
import { platformName } from '../../lib/theme';
import { ResetButton, SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { useLanguageDialog } from '../models/LanguageModelDialog';
import { ModelLanguageBanner, ModelSettingsGroup } from '../models/ModelSettings';
import { languageDisplayName } from '../models/speechLanguages';
import { ShortcutReachNotice } from './ShortcutReachNotice';
import { ShortcutRow } from './ShortcutRow';
import { looksVirtual, MY_LANGUAGE_CHOICES } from './shortcutText';

const GLOBE_FLAG = 'tivok-globe-card-dismissed';
const ACTIVATION_OPTION: Record<string, string> = { hold_or_toggle: 'holdOrToggle', push_to_talk: 'pushToTalk', toggle: 'toggle' };

function readFlag(): string | null {
  try {
    return localStorage.getItem(GLOBE_FLAG);
  } catch {
    return null;
  }
}

function GlobeKeyCard() {
  const { t } = useTranslation();
  const [needed, setNeeded] = useState(false);
  const [dismissed, setDismissed] = useState(readFlag() === '1');
  useEffect(() => {
    let live = true;
    const ask = () =>
      commands
        .globeKeyNeedsSetup()
        .then((v) => live && setNeeded(v === true))
        .catch(() => live && setNeeded(false));
    void ask();
    const sub = services().onFocusChanged((focused) => focused && void ask()).catch(() => null);
    return () => {
      live = false;
      void sub.then((un) => un?.());
    };
  }, []);
  if (!needed || dismissed) return null;
  return (
    <div className="notice-box flex flex-col gap-2" role="status">
      <strong>{t('globeKey.title')}</strong>
      <p className="m-0 text-sm">{t('globeKey.body')}</p>
      <div className="flex gap-2">
        <button type="button" className="button-primary" onClick={() => void commands.openKeyboardSettings().catch(() => {})}>
          {t('globeKey.open')}
        </button>
        <button
          type="button"
          className="button-secondary"
          onClick={() => {
            try {
              localStorage.setItem(GLOBE_FLAG, '1');
            } catch {
              // hidden for now all the same
            }
            setDismissed(true);
          }}
        >
          {t('globeKey.dismiss')}
        </button>
      </div>
    </div>
  );
}

function ActivationRow() {
  const { t } = useTranslation();
  const value = useSettingsStore((s) => (s.settings?.shortcut_activation as string | undefined) ?? 'hold_or_toggle');
  const busy = useSettingsStore((s) => s.isUpdating.shortcut_activation === true);
  const options = ['hold_or_toggle', 'push_to_talk', 'toggle'];
  return (
    <SettingRow title={t('settings.general.shortcutActivation.title')} description={t('settings.general.shortcutActivation.description')}>
      <select
        className="settings-select"
        aria-label={t('settings.general.shortcutActivation.title')}
        value={value}
        disabled={busy}
        onChange={(e) => void useSettingsStore.getState().updateSetting('shortcut_activation', e.target.value)}
      >
        {options.map((o) => (
          <option key={o} value={o} title={t(`settings.general.shortcutActivation.descriptions.${o}`)}>
            {t(`settings.general.shortcutActivation.options.${ACTIVATION_OPTION[o]}`)}
          </option>
        ))}
      </select>
      <span className="max-w-[180px] text-xs text-[var(--color-mid-gray)]" data-testid="activation-hint">
        {t(`settings.general.shortcutActivation.descriptions.${value}`, { defaultValue: '' })}
      </span>
    </SettingRow>
  );
}

function MyLanguages() {
  const { t, i18n } = useTranslation();
  const chosen = useSettingsStore((s) => (s.settings?.my_languages as string[] | undefined) ?? []);
  const busy = useSettingsStore((s) => s.isUpdating.my_languages === true);
  const write = (list: string[]) => void useSettingsStore.getState().updateSetting('my_languages', list);
  const name = (code: string) => languageDisplayName(code, i18n.language);
  return (
    <SettingRow title={t('myLanguages.title')} description={t('myLanguages.description')} inlineDescription stacked>
      <div className="flex flex-wrap items-center gap-1.5" data-testid="my-languages">
        {chosen.map((code) => (
          <button
            key={code}
            type="button"
            className="language-chip"
            disabled={busy}
            aria-label={t('myLanguages.remove', { language: name(code) })}
            onClick={() => write(chosen.filter((c) => c !== code))}
          >
            {name(code)} ×
          </button>
        ))}
        {chosen.length < 3 && (
          <select
            className="settings-select"
            aria-label={t('myLanguages.add')}
            value=""
            disabled={busy}
            onChange={(e) => e.target.value && write([...chosen, e.target.value])}
          >
            <option value="">{t('myLanguages.add')}</option>
            {MY_LANGUAGE_CHOICES.filter((c) => !chosen.includes(c)).map((c) => (
              <option key={c} value={c}>
                {name(c)}
              </option>
            ))}
          </select>
        )}
      </div>
    </SettingRow>
  );
}

function DeviceSelect({ settingKey, devices, placeholder, refresh, disabled, label }: {
  settingKey: string;
  devices: AudioDevice[];
  placeholder: string;
  refresh: () => Promise<void>;
  disabled?: boolean;
  label: string;
}) {
  const { t } = useTranslation();
  const loading = useSettingsStore((s) => s.isLoading);
  const value = useSettingsStore((s) => (s.settings?.[settingKey] as string | undefined) ?? 'Default');
  const busy = useSettingsStore((s) => s.isUpdating[settingKey] === true);
  const empty = devices.length === 0;
  const shownValue = value === 'default' ? 'Default' : value;
  return (
    <>
      <select
        className="settings-select max-w-[220px]"
        aria-label={label}
        value={loading || empty ? '' : shownValue}
        disabled={loading || busy || empty || disabled}
        onFocus={() => void refresh()}
        onMouseDown={() => void refresh()}
        onChange={(e) => void useSettingsStore.getState().updateSetting(settingKey, e.target.value)}
      >
        {(loading || empty) && <option value="">{t('common.loading')}</option>}
        {!loading && !empty && !devices.some((d) => d.name === shownValue) && <option value="">{placeholder}</option>}
        {devices.map((d) => (
          <option key={`${d.index}-${d.name}`} value={d.name}>
            {d.name}
          </option>
        ))}
      </select>
      <ResetButton label={t('common.reset')} disabled={busy || disabled} onClick={() => void useSettingsStore.getState().resetSetting(settingKey)} />
    </>
  );
}

function ChannelRow() {
  const { t } = useTranslation();
  const microphone = useSettingsStore((s) => (s.settings?.selected_microphone as string | undefined) ?? 'Default');
  const channel = useSettingsStore((s) => s.settings?.selected_channel as number | null | undefined);
  const [count, setCount] = useState(1);
  const latest = useRef(0);
  useEffect(() => {
    const ask = ++latest.current;
    setCount(1);
    const device = microphone === 'Default' ? 'default' : microphone;
    commands
      .getMicrophoneChannels(device)
      .then((r) => {
        if (ask === latest.current && r.status === 'ok' && typeof r.data === 'number') setCount(r.data);
      })
      .catch((e) => console.error('Failed to read the microphone channels:', e));
  }, [microphone]);
  if (count <= 1) return null;
  const shown = channel == null || channel >= count ? 'average' : String(channel);
  return (
    <SettingRow title={t('settings.sound.channel.title')} description={t('settings.sound.channel.description')}>
      <select
        className="settings-select"
        aria-label={t('settings.sound.channel.title')}
        value={shown}
        onChange={async (e) => {
          const v = e.target.value === 'average' ? null : Number(e.target.value);
          const previous = channel ?? null;
          useSettingsStore.setState((s) => (s.settings ? { settings: { ...s.settings, selected_channel: v } } : {}));
          const r = await commands.setSelectedChannel(v).catch((err: unknown) => ({ status: 'error', error: err }));
          if (r.status === 'error')
            useSettingsStore.setState((s) => (s.settings ? { settings: { ...s.settings, selected_channel: previous } } : {}));
        }}
      >
        <option value="average">{t('settings.sound.channel.average')}</option>
        {Array.from({ length: count }, (_, i) => (
          <option key={i} value={String(i)}>
            {t('settings.sound.channel.channel', { n: i + 1 })}
          </option>
        ))}
      </select>
    </SettingRow>
  );
}

function SoundGroup() {
  const { t } = useTranslation();
  const s = useSettingsStore();
  const feedback = s.settings?.audio_feedback === true;
  const volume = typeof s.settings?.audio_feedback_volume === 'number' ? s.settings.audio_feedback_volume : 0.5;
  const microphone = s.settings?.selected_microphone as string | undefined;
  return (
    <SettingsGroup title={t('settings.sound.title')}>
      <SettingRow title={t('settings.sound.microphone.title')} description={t('settings.sound.microphone.description')}>
        <DeviceSelect
          settingKey="selected_microphone"
          devices={s.audioDevices}
          placeholder={t('settings.sound.microphone.placeholder')}
          refresh={s.refreshAudioDevices}
          label={t('settings.sound.microphone.title')}
        />
      </SettingRow>
      {looksVirtual(microphone) && <p className="settings-row text-sm text-[var(--color-warning)]" data-testid="virtual-hint">{t('settings.sound.microphone.virtualHint')}</p>}
      <ChannelRow />
      <SettingRow title={t('settings.debug.muteWhileRecording.label')} description={t('settings.debug.muteWhileRecording.description')}>
        <Toggle
          label={t('settings.debug.muteWhileRecording.label')}
          checked={s.settings?.mute_while_recording === true}
          busy={s.isUpdating.mute_while_recording}
          onChange={(v) => void s.updateSetting('mute_while_recording', v)}
        />
      </SettingRow>
      <SettingRow title={t('settings.sound.audioFeedback.label')} description={t('settings.sound.audioFeedback.description')}>
        <Toggle label={t('settings.sound.audioFeedback.label')} checked={feedback} busy={s.isUpdating.audio_feedback} onChange={(v) => void s.updateSetting('audio_feedback', v)} />
      </SettingRow>
      <SettingRow title={t('settings.sound.outputDevice.title')} description={t('settings.sound.outputDevice.description')} disabled={!feedback}>
        <DeviceSelect
          settingKey="selected_output_device"
          devices={s.outputDevices}
          placeholder={t('settings.sound.outputDevice.placeholder')}
          refresh={s.refreshOutputDevices}
          disabled={!feedback}
          label={t('settings.sound.outputDevice.title')}
        />
      </SettingRow>
      <SettingRow title={t('settings.sound.volume.title')} description={t('settings.sound.volume.description')} disabled={!feedback}>
        <input
          type="range"
          min={0}
          max={1}
          step={0.01}
          value={volume}
          disabled={!feedback}
          aria-label={t('settings.sound.volume.title')}
          onChange={(e) => void s.updateSetting('audio_feedback_volume', Number(e.target.value))}
        />
        <span className="w-10 text-end font-mono text-sm" data-testid="volume-value">{Math.round(volume * 100)}%</span>
        <ResetButton label={t('common.reset')} disabled={!feedback} onClick={() => void s.resetSetting('audio_feedback_volume')} />
      </SettingRow>
    </SettingsGroup>
  );
}

export function GeneralPage() {
  const { t } = useTranslation();
  const openDialog = useLanguageDialog((s) => s.setOpen);
  const linux = platformName() === 'linux';
  return (
    <div className="page" data-page="general">
      <h2 className="page-title">{t('sidebar.general')}</h2>
      <GlobeKeyCard />
      <ModelLanguageBanner />
      <SettingsGroup title={t('settings.general.title')}>
        <ShortcutReachNotice />
        {['transcribe', 'handsfree', 'command', 'paste_last', 'memo'].map((id) => (
          <ShortcutRow key={id} id={id} />
        ))}
        <ActivationRow />
        {!linux && <ShortcutRow id="cancel" />}
      </SettingsGroup>
      <ModelSettingsGroup />
      <SettingsGroup title={t('settings.general.otherLanguages')}>
        <SettingRow title={t('settings.languageModel.title')} description={t('settings.languageModel.description')} inlineDescription>
          <button type="button" className="button-secondary" onClick={() => openDialog(true)}>
            {t('settings.languageModel.button')}
          </button>
        </SettingRow>
        <MyLanguages />
      </SettingsGroup>
      <SoundGroup />
    </div>
  );
}
