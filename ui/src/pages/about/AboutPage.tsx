import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { openPath, resolveResource, writeClipboard } from '../../lib/desktop';
import { platform } from '../../lib/platform';
import { showToast } from '../../lib/toast';
import { SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { AppLanguageSelector } from '../../components/AppLanguageSelector';
import { AppearanceSelectors } from '../../components/AppearanceSelectors';

export const LICENCES_PAGE = 'https://tivok.app/licences';
export const FALLBACK_VERSION = '0.1.2';

// The usage-events switch shows only what the backend holds: a failed write puts it back.
export function AnalyticsToggle() {
  const { t } = useTranslation();
  const [on, setOn] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    commands
      .getAnalyticsOptIn()
      .then((v: unknown) => live && setOn(v === true))
      .catch((e: unknown) => console.error('Failed to read the usage-events choice:', e));
    return () => {
      live = false;
    };
  }, []);
  const change = async (next: boolean) => {
    const before = on;
    setOn(next);
    setBusy(true);
    try {
      await commands.setAnalyticsOptIn(next);
    } catch (e) {
      console.error('Failed to store the usage-events choice:', e);
      setOn(before);
      showToast('error', t('analytics.failed'), e instanceof Error ? e.message : typeof e === 'string' ? e : undefined);
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingRow title={t('analytics.label')} description={t('analytics.description')} testId="row-analytics">
      <Toggle label={t('analytics.label')} checked={on} busy={busy} onChange={(v) => void change(v)} />
    </SettingRow>
  );
}

function DirectoryRow({ kind }: { kind: 'app' | 'log' }) {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const read = kind === 'app' ? commands.getAppDirPath() : commands.getLogDirPath();
    read
      .then((r: { status: string; data?: string; error?: unknown }) => {
        if (!live) return;
        if (r.status === 'ok') setPath(String(r.data ?? ''));
        else setError(String(r.error));
      })
      .catch((e: unknown) => {
        if (!live) return;
        const message = e instanceof Error && e.message ? e.message : '';
        setError(message || t(kind === 'app' ? 'settings.about.appDataDirectory.failed' : 'settings.debug.logDirectory.failed'));
      });
    return () => {
      live = false;
    };
  }, [kind, t]);
  const title = t(kind === 'app' ? 'settings.about.appDataDirectory.title' : 'settings.debug.logDirectory.title');
  const description = t(kind === 'app' ? 'settings.about.appDataDirectory.description' : 'settings.debug.logDirectory.description');
  const errorBox = error && <div className="notice-box text-sm text-[var(--color-error)]" role="alert">{t('settings.about.appDataDirectory.error', { error })}</div>;
  if (kind === 'app' && error) return errorBox;
  if (kind === 'app' && path === null) return <div className="settings-row animate-pulse h-14" data-testid="dir-app-loading" />;
  const open = () => {
    const call = kind === 'app' ? commands.openAppDataDir() : commands.openLogDir();
    call.catch((e: unknown) => console.error(kind === 'app' ? 'Failed to open app data directory:' : 'Failed to open log directory:', e));
  };
  return (
    <SettingRow title={title} description={description} stacked testId={`row-dir-${kind}`}>
      {errorBox || (path === null ? (
        <div className="animate-pulse h-6 w-full rounded bg-[var(--color-line)]" />
      ) : (
        <div className="flex w-full items-center gap-2">
          <code dir="ltr" className="flex-1 select-text overflow-x-auto rounded border border-[var(--color-line)] px-2 py-1 text-start font-mono text-xs" data-testid={`dir-${kind}`}>
            {path}
          </code>
          <button type="button" className="button-secondary" disabled={!path} onClick={open}>
            {t('common.open')}
          </button>
        </div>
      ))}
    </SettingRow>
  );
}

async function openOfflineLicences() {
  try {
    await openPath(await resolveResource('NOTICE.md'));
  } catch (e) {
    console.error('Failed to open licences:', e);
  }
}

export function AboutPage() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    platform()
      .appVersion()
      .then((v) => live && setVersion(String(v)))
      .catch((e) => {
        console.error('Failed to get app version:', e);
        if (live) setVersion(FALLBACK_VERSION);
      });
    return () => {
      live = false;
    };
  }, []);
  const copyDiagnostics = async () => {
    try {
      const text = await commands.getDiagnostics();
      await writeClipboard(String(text));
      showToast('success', t('settings.about.diagnostics.copied'));
    } catch (e) {
      console.error('Failed to copy the diagnostics:', e);
      showToast('error', t('settings.about.diagnostics.failed'));
    }
  };
  const viewLicences = async () => {
    try {
      await platform().openUrl(LICENCES_PAGE);
    } catch (e) {
      console.error('Failed to open licences page:', e);
      await openOfflineLicences();
    }
  };
  return (
    <div className="page flex flex-col gap-5" data-page="about">
      <SettingsGroup title={t('settings.about.title')}>
        <AppLanguageSelector />
        <AppearanceSelectors />
        <AnalyticsToggle />
        <SettingRow title={t('settings.about.diagnostics.title')} description={t('settings.about.diagnostics.description')} testId="row-diagnostics">
          <button type="button" className="button-secondary" onClick={() => void copyDiagnostics()}>
            {t('settings.about.diagnostics.button')}
          </button>
        </SettingRow>
        <SettingRow title={t('settings.about.version.title')} description={t('settings.about.version.description')} testId="row-version">
          <span className="font-mono text-sm" data-testid="app-version">{`v${version ?? ''}`}</span>
        </SettingRow>
        <SettingRow title={t('settings.about.sourceCode.title')} description={t('settings.about.sourceCode.description')} testId="row-licences">
          <button type="button" className="button-secondary" onClick={() => void viewLicences()}>
            {t('settings.about.sourceCode.button')}
          </button>
          <button type="button" className="button-secondary" onClick={() => void openOfflineLicences()}>
            {t('settings.about.sourceCode.offline')}
          </button>
        </SettingRow>
        <DirectoryRow kind="app" />
        <DirectoryRow kind="log" />
      </SettingsGroup>
    </div>
  );
}
