import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ToastArea } from '../components/ToastArea';
import { AppLanguageSelector } from '../components/AppLanguageSelector';
import { AppearanceSelectors } from '../components/AppearanceSelectors';
import { languageDirection } from '../i18n/languages';
import { useSettingsStore } from '../lib/settingsStore';

// The top of the main page: the toast area and the main view.
export function MainRoot() {
  const { t, i18n } = useTranslation();
  const [dir, setDir] = useState(languageDirection(i18n.language));
  const isLoading = useSettingsStore((s) => s.isLoading);
  const initialize = useSettingsStore((s) => s.initialize);

  useEffect(() => {
    void initialize();
  }, [initialize]);

  useEffect(() => {
    const onChange = (lng: string) => setDir(languageDirection(lng));
    i18n.on('languageChanged', onChange);
    return () => i18n.off('languageChanged', onChange);
  }, [i18n]);

  return (
    <div className="main-view" dir={dir} data-loading={isLoading}>
      <ToastArea dir={dir} />
      <aside className="app-sidebar">
        <h1 className="font-display app-title">Tivok Derizur</h1>
        <nav>
          {(['today', 'general', 'models', 'history', 'about'] as const).map((id) => (
            <div key={id} className={id === 'about' ? 'nav-entry nav-selected' : 'nav-entry'}>
              {t(`sidebar.${id}`)}
            </div>
          ))}
        </nav>
      </aside>
      <main className="main-content">
        <h2 className="page-title">{t('sidebar.about')}</h2>
        <section className="settings-group">
          <AppLanguageSelector />
          <AppearanceSelectors />
        </section>
        <p className="tivok-note look-diary">{t('overlay.transcribing')}</p>
        <p className="font-mono look-ink-only">{t('stats.saved.value', { count: 12345 })}</p>
      </main>
    </div>
  );
}
