import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Play } from 'lucide-react';
import { commands } from '../../lib/commands';
import { onLogRecord, writeClipboard } from '../../lib/desktop';
import { useSettingsStore } from '../../lib/settingsStore';
import { platformName } from '../../lib/theme';
import { showToast } from '../../lib/toast';
import { ResetButton, SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { ModalDialog } from '../../components/ModalDialog';
import { Markdown } from '../../components/Markdown';
import { platform as services } from '../../lib/platform';
import { bundledNotes, compareVersions, type ReleaseNote } from '../../frame/whatsNew';
import { Select } from '../advanced/AdvancedPage';
import {
  diagnosticVerdict, following, LOG_TICK_MS, LogBuffer, lineText, logTag, msText, type KeyboardDiagnosticReport, type LogLine,
} from './debugRules';

const NOTES = bundledNotes(import.meta.glob<string>('../../../release-notes/*.md', { eager: true, query: '?raw', import: 'default' }));
const store = () => useSettingsStore.getState();

export type OnboardingPreview = (step: 'accessibility' | 'model') => void;

function SliderRow({ k, title, description, min, max, step, fallback, format }: {
  k: string;
  title: string;
  description: string;
  min: number;
  max: number;
  step: number;
  fallback: number;
  format: (v: number) => string;
}) {
  const { t } = useTranslation();
  const value = useSettingsStore((s) => (typeof s.settings?.[k] === 'number' ? (s.settings[k] as number) : fallback));
  const busy = useSettingsStore((s) => s.isUpdating[k] === true);
  return (
    <SettingRow title={title} description={description} testId={`row-${k}`}>
      <input type="range" aria-label={title} min={min} max={max} step={step} value={value} onChange={(e) => void store().updateSetting(k, Number(e.target.value))} />
      <span className="w-16 text-end font-mono text-sm" data-testid={`value-${k}`}>{format(value)}</span>
      <ResetButton label={t('common.reset')} disabled={busy} onClick={() => void store().resetSetting(k)} />
    </SettingRow>
  );
}

function ToggleRow({ k, title, description, fallback }: { k: string; title: string; description: string; fallback: boolean }) {
  const value = useSettingsStore((s) => (s.settings?.[k] as boolean | undefined) ?? fallback);
  const busy = useSettingsStore((s) => s.isUpdating[k] === true);
  return (
    <SettingRow title={title} description={description} testId={`row-${k}`}>
      <Toggle label={title} checked={value} busy={busy} onChange={(v) => void store().updateSetting(k, v)} />
    </SettingRow>
  );
}

function LogLevelRow() {
  const { t } = useTranslation();
  const loading = useSettingsStore((s) => s.isLoading);
  const value = useSettingsStore((s) => (s.settings?.log_level as string | undefined) ?? 'debug');
  const busy = useSettingsStore((s) => s.isUpdating.log_level === true);
  const options = ['error', 'warn', 'info', 'debug', 'trace'].map((v) => ({ value: v, label: v[0].toUpperCase() + v.slice(1) }));
  return (
    <SettingRow title={t('settings.debug.logLevel.title')} description={t('settings.debug.logLevel.description')} testId="row-log_level">
      <Select label={t('settings.debug.logLevel.title')} value={value} options={options} disabled={loading || busy} onChange={(v) => v !== value && void store().updateSetting('log_level', v)} />
    </SettingRow>
  );
}

function WhatsNewPreviewRow() {
  const { t } = useTranslation();
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const preview = () => {
    try {
      const newest = [...NOTES].sort((a, b) => compareVersions(b.version, a.version))[0];
      if (!newest) showToast('info', t('settings.debug.whatsNewPreview.noNotes'));
      else setNote(newest);
    } catch (e) {
      console.error('Failed to preview release notes:', e);
      showToast('error', t('settings.debug.whatsNewPreview.error'));
    }
  };
  return (
    <SettingRow title={t('settings.debug.whatsNewPreview.title')} description={t('settings.debug.whatsNewPreview.description')} testId="row-whats-new">
      <button type="button" className="button-secondary" onClick={preview}>
        {t('settings.debug.whatsNewPreview.button')}
      </button>
      {note && (
        <ModalDialog open onClose={() => setNote(null)} title={t('whatsNew.titleVersion', { version: note.version })} closeLabel={t('common.close')}>
          <Markdown text={note.markdown} onOpenLink={(url) => void services().openUrl(url).catch((e) => console.error('Failed to open release note link:', e))} />
        </ModalDialog>
      )}
    </SettingRow>
  );
}

function UpdateChecksRow() {
  const { t } = useTranslation();
  const locked = useSettingsStore((s) => s.updateChecksLocked);
  const value = useSettingsStore((s) => (s.settings?.update_checks_enabled as boolean | undefined) ?? true);
  const busy = useSettingsStore((s) => s.isUpdating.update_checks_enabled === true);
  return (
    <SettingRow
      title={t('settings.debug.updateChecks.label')}
      description={locked ? t('settings.debug.updateChecks.lockedDescription') : t('settings.debug.updateChecks.description')}
      testId="row-update_checks_enabled"
    >
      <Toggle
        label={t('settings.debug.updateChecks.label')}
        checked={locked ? false : value}
        disabled={locked !== false}
        busy={busy}
        onChange={(v) => void store().updateSetting('update_checks_enabled', v)}
      />
    </SettingRow>
  );
}

function SoundThemeRow() {
  const { t } = useTranslation();
  const value = useSettingsStore((s) => (s.settings?.sound_theme as string | undefined) ?? 'marimba');
  const custom = useSettingsStore((s) => s.customSounds.start && s.customSounds.stop);
  const options = [{ value: 'marimba', label: 'Marimba' }, { value: 'pop', label: 'Pop' }, ...(custom ? [{ value: 'custom', label: 'Custom' }] : [])];
  const play = async () => {
    await store().playTestSound('start');
    await store().playTestSound('stop');
  };
  return (
    <SettingRow title={t('settings.debug.soundTheme.label')} description={t('settings.debug.soundTheme.description')} testId="row-sound_theme">
      <Select label={t('settings.debug.soundTheme.label')} value={value} options={options} onChange={(v) => void store().updateSetting('sound_theme', v)} />
      <button type="button" className="icon-button" title={t('settings.debug.soundTheme.play')} aria-label={t('settings.debug.soundTheme.play')} onClick={() => void play()}>
        <Play size={13} aria-hidden="true" />
      </button>
    </SettingRow>
  );
}

function ClamshellRow() {
  const { t } = useTranslation();
  const [laptop, setLaptop] = useState(false);
  const loading = useSettingsStore((s) => s.isLoading);
  const devices = useSettingsStore((s) => s.audioDevices);
  const value = useSettingsStore((s) => (s.settings?.clamshell_microphone as string | undefined) ?? 'Default');
  const busy = useSettingsStore((s) => s.isUpdating.clamshell_microphone === true);
  useEffect(() => {
    let live = true;
    commands
      .isLaptop()
      .then((r: { status: string; data?: unknown }) => live && setLaptop(r.status === 'ok' && r.data === true))
      .catch((e: unknown) => console.error('Failed to ask whether this is a laptop:', e));
    return () => {
      live = false;
    };
  }, []);
  if (!laptop) return null;
  const shown = value === 'default' ? 'Default' : value;
  const empty = devices.length === 0;
  return (
    <SettingRow title={t('settings.debug.clamshellMicrophone.title')} description={t('settings.debug.clamshellMicrophone.description')} testId="row-clamshell_microphone">
      <select
        className="settings-select max-w-[220px]"
        aria-label={t('settings.debug.clamshellMicrophone.title')}
        value={loading || empty || !devices.some((d) => d.name === shown) ? '' : shown}
        disabled={loading || busy || empty}
        onMouseDown={() => void store().refreshAudioDevices()}
        onChange={(e) => void store().updateSetting('clamshell_microphone', e.target.value)}
      >
        <option value="">{loading || empty ? t('common.loading') : t('settings.debug.clamshellMicrophone.placeholder')}</option>
        {devices.map((d) => (
          <option key={`${d.index}-${d.name}`} value={d.name}>
            {d.name}
          </option>
        ))}
      </select>
      <ResetButton label={t('common.reset')} disabled={busy} onClick={() => void store().resetSetting('clamshell_microphone')} />
    </SettingRow>
  );
}

function KeyboardDiagnostic() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setReport(null);
    setError(null);
    setRunning(true);
    try {
      const r = await commands.runKeyboardDiagnostic(10);
      if (r.status === 'ok') setReport(r.data);
      else setError(String(r.error));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="settings-row settings-row-stacked" data-testid="keyboard-diagnostic">
      <span className="settings-row-title">{t('settings.debug.keyboardDiagnostic.title')}</span>
      <span className="settings-row-description">{t('settings.debug.keyboardDiagnostic.description')}</span>
      <button type="button" className="button-secondary self-start" disabled={running} onClick={() => void run()}>
        {t('settings.debug.keyboardDiagnostic.run')}
      </button>
      {running && <span className="animate-pulse text-sm">{t('settings.debug.keyboardDiagnostic.running')}</span>}
      {error && <span className="text-sm text-[var(--color-error)]">{t('settings.debug.keyboardDiagnostic.failed', { error })}</span>}
      {report && (
        <div className="flex flex-col gap-1 text-sm">
          <span className="font-mono">
            {`Secure Input: ${report.secure_input_enabled ? 'enabled' : 'disabled'}`}
            {report.secure_input_enabled &&
              ` — ${report.culprit_name ? t('settings.debug.keyboardDiagnostic.holder', { name: report.culprit_name, pid: report.culprit_pid }) : t('settings.debug.keyboardDiagnostic.holderUnknown')}`}
          </span>
          <span className="font-mono">
            {[
              `${t('settings.debug.keyboardDiagnostic.keyDown')}: ${report.key_down}`,
              `${t('settings.debug.keyboardDiagnostic.keyUp')}: ${report.key_up}`,
              `${t('settings.debug.keyboardDiagnostic.flagsChanged')}: ${report.flags_changed}`,
              `${t('settings.debug.keyboardDiagnostic.mouse')}: ${report.mouse}`,
            ].join(' · ')}
          </span>
          <span>{t(diagnosticVerdict(report))}</span>
        </div>
      )}
    </div>
  );
}

const TAG_COLOURS: Record<string, string> = {
  TRACE: 'text-[var(--color-mid-gray)]', DEBUG: 'text-[var(--color-logo-primary)]', INFO: 'text-[var(--color-logo-primary)]',
  WARN: 'text-amber-600', ERROR: 'text-red-600', LOG: '',
};

function LiveLogs() {
  const { t } = useTranslation();
  const buffer = useRef(new LogBuffer());
  const [lines, setLines] = useState<LogLine[]>([]);
  const [paused, setPaused] = useState(false);
  const pausedRef = useRef(false);
  const follow = useRef(true);
  const box = useRef<HTMLDivElement>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    const sub = onLogRecord((r) => buffer.current.add(r.level, r.message));
    const timer = setInterval(() => {
      if (buffer.current.tick(pausedRef.current)) setLines(buffer.current.shown);
    }, LOG_TICK_MS);
    return () => {
      clearInterval(timer);
      void sub.then((un) => un());
    };
  }, []);

  useEffect(() => {
    if (follow.current && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines]);

  const togglePause = () => {
    pausedRef.current = !pausedRef.current;
    setPaused(pausedRef.current);
  };
  const copy = async () => {
    try {
      await writeClipboard(lines.map(lineText).join('\n'));
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      console.error('Failed to copy logs:', e);
    }
  };
  const clear = () => {
    buffer.current.clear();
    follow.current = true;
    setLines([]);
  };
  return (
    <SettingRow title={t('settings.debug.liveLogs.title')} description={t('settings.debug.liveLogs.description')} stacked testId="row-live-logs">
      <div className="flex w-full flex-col gap-2">
        <div className="flex items-center gap-2 text-sm">
          <span className={`inline-block h-2 w-2 rounded-full ${paused ? 'bg-[var(--color-mid-gray)]' : 'animate-pulse bg-green-600'}`} aria-hidden="true" />
          <span data-testid="log-state">{paused ? t('settings.debug.liveLogs.paused') : t('settings.debug.liveLogs.live')}</span>
          <span>·</span>
          <span data-testid="log-count">{t('settings.debug.liveLogs.lineCount', { count: lines.length })}</span>
          <span className="flex-1" />
          <button type="button" className="button-secondary" onClick={togglePause}>
            {paused ? t('settings.debug.liveLogs.resume') : t('settings.debug.liveLogs.pause')}
          </button>
          <button type="button" className="button-secondary" disabled={lines.length === 0} onClick={() => void copy()}>
            {copied ? t('settings.debug.liveLogs.copied') : t('common.copy')}
          </button>
          <button type="button" className="button-secondary" disabled={lines.length === 0} onClick={clear}>
            {t('common.clear')}
          </button>
        </div>
        <div
          ref={box}
          className="h-64 overflow-y-auto rounded border border-[var(--color-line)] p-2 font-mono text-xs"
          data-testid="log-lines"
          onScroll={(e) => {
            follow.current = following(e.currentTarget);
          }}
        >
          {lines.length === 0 ? (
            <span className="text-[var(--color-mid-gray)]">{t('settings.debug.liveLogs.empty')}</span>
          ) : (
            lines.map((l) => (
              <div key={l.id} className="whitespace-pre-wrap" data-level={l.level}>
                <span>{l.time}</span> <span className={TAG_COLOURS[logTag(l.level)]}>{logTag(l.level)}</span> <span>{l.message}</span>
              </div>
            ))
          )}
        </div>
      </div>
    </SettingRow>
  );
}

export function DebugPage({ preview }: { preview?: OnboardingPreview }) {
  const { t } = useTranslation();
  const platform = platformName();
  return (
    <div className="page flex flex-col gap-5" data-page="debug">
      <SettingsGroup title={t('settings.debug.title')}>
        <LogLevelRow />
        <WhatsNewPreviewRow />
        {preview && (
          <SettingRow title={t('settings.debug.onboardingPreview.title')} description={t('settings.debug.onboardingPreview.description')} testId="row-onboarding-preview">
            <button type="button" className="button-secondary" onClick={() => preview('accessibility')}>
              {t('settings.debug.onboardingPreview.permissionsButton')}
            </button>
            <button type="button" className="button-secondary" onClick={() => preview('model')}>
              {t('settings.debug.onboardingPreview.modelsButton')}
            </button>
          </SettingRow>
        )}
        <UpdateChecksRow />
        <SoundThemeRow />
        <SliderRow k="word_correction_threshold" title={t('settings.debug.wordCorrectionThreshold.title')} description={t('settings.debug.wordCorrectionThreshold.description')} min={0} max={1} step={0.01} fallback={0.18} format={(v) => v.toFixed(2)} />
        <SliderRow k="paste_delay_ms" title={t('settings.debug.pasteDelay.title')} description={t('settings.debug.pasteDelay.description')} min={10} max={5000} step={10} fallback={60} format={msText} />
        <SliderRow k="paste_delay_after_ms" title={t('settings.debug.pasteDelayAfter.title')} description={t('settings.debug.pasteDelayAfter.description')} min={10} max={5000} step={10} fallback={60} format={msText} />
        {(platform === 'macos' || platform === 'windows') && (
          <ToggleRow k="reliable_paste" title={t('settings.debug.reliablePaste.title')} description={t('settings.debug.reliablePaste.description')} fallback={false} />
        )}
        <SliderRow k="hold_threshold_ms" title={t('settings.debug.holdThreshold.title')} description={t('settings.debug.holdThreshold.description')} min={100} max={1000} step={50} fallback={300} format={msText} />
        <SliderRow k="extra_recording_buffer_ms" title={t('settings.debug.recordingBuffer.title')} description={t('settings.debug.recordingBuffer.description')} min={0} max={1500} step={50} fallback={0} format={msText} />
        <ToggleRow k="always_on_microphone" title={t('settings.debug.alwaysOnMicrophone.label')} description={t('settings.debug.alwaysOnMicrophone.description')} fallback={false} />
        <ClamshellRow />
        {platform === 'macos' && <KeyboardDiagnostic />}
        <LiveLogs />
      </SettingsGroup>
    </div>
  );
}
