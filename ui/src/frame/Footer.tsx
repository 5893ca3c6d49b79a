import { useEffect, useState } from 'react';
import { Globe } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { platform } from '../lib/platform';
import { useSettingsStore } from '../lib/settingsStore';
import { ModalDialog } from '../components/ModalDialog';
import { ModelSelector } from '../pages/models/ModelSelector';
import { useLanguageDialog } from '../pages/models/LanguageModelDialog';
import { languageDisplayName } from '../pages/models/speechLanguages';
import { updateIsButton, updateText } from './updateControl';
import { useUpdater } from './useUpdater';

// The version text: "v" and the version, or "v?" when it cannot be read.
export function useAppVersion() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    platform()
      .appVersion()
      .then((v) => live && setVersion(typeof v === 'string' && v ? v : '?'))
      .catch((e) => {
        console.error('Failed to get app version:', e);
        if (live) setVersion('?');
      });
    return () => {
      live = false;
    };
  }, []);
  return version;
}

export function Footer() {
  const { t, i18n } = useTranslation();
  const selected = useSettingsStore((s) => s.settings?.selected_language as string | undefined);
  const openDialog = useLanguageDialog((s) => s.setOpen);
  const version = useAppVersion();
  const updater = useUpdater();
  const languageLabel = !selected || selected === 'auto' ? t('settings.general.language.auto') : languageDisplayName(selected, i18n.language);
  const text = updateText(updater.control);
  const label = t(text.key, text.values ?? {});
  const { control } = updater;
  const showBar = control.installing && control.progress > 0 && control.progress < 100;
  return (
    <footer className="app-footer">
      <div className="flex min-w-0 items-center gap-3">
        <ModelSelector />
        <button
          type="button"
          className="footer-button"
          title={`${t('footer.spokenLanguage')}: ${languageLabel}`}
          onClick={() => openDialog(true)}
        >
          <Globe size={13} aria-hidden="true" /> {languageLabel}
        </button>
      </div>
      <div className="flex items-center gap-2">
        {updateIsButton(control) ? (
          <button
            type="button"
            data-testid="update-control"
            className={`footer-button ${control.available ? 'text-[var(--color-logo-primary)] font-medium' : ''}`}
            onClick={() => void (control.available ? updater.install() : updater.check(true))}
          >
            {label}
          </button>
        ) : (
          <span data-testid="update-control" className="whitespace-pre">{label}</span>
        )}
        {showBar && (
          <div className="progress-bar w-24"><span style={{ width: `${control.progress}%` }} /></div>
        )}
        <span aria-hidden="true">•</span>
        <span data-testid="app-version">v{version ?? ''}</span>
      </div>
      <ModalDialog
        open={updater.manualOpen}
        onClose={() => updater.setManualOpen(false)}
        title={t('footer.portableUpdateTitle')}
        closeLabel={t('common.close')}
        dismissible={false}
        footer={
          <>
            <button type="button" className="button-secondary" onClick={() => updater.setManualOpen(false)}>
              {t('common.close')}
            </button>
            <button
              type="button"
              className="button-primary"
              onClick={() => {
                platform().openUrl(updater.downloadUrl).catch((e) => console.error('Failed to open download page:', e));
                updater.setManualOpen(false);
              }}
            >
              {t(updater.installerKnown ? 'footer.portableUpdateButton' : 'footer.portableUpdateBrowseButton')}
            </button>
          </>
        }
      >
        <p>{t(updater.installerKnown ? 'footer.portableUpdateMessage' : 'footer.portableUpdateBrowseMessage')}</p>
      </ModalDialog>
    </footer>
  );
}
