import { useTranslation } from 'react-i18next';
import { interfaceLanguages, switchLanguage } from '../i18n';
import { resolveInterfaceLanguage } from '../i18n/languages';
import { useSettingsStore } from '../lib/settingsStore';

export function AppLanguageSelector() {
  const { t, i18n } = useTranslation();
  const appLanguage = useSettingsStore((s) => s.settings?.app_language as string | undefined);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const selected = resolveInterfaceLanguage(appLanguage) ?? i18n.language;
  return (
    <label className="settings-row">
      <span className="settings-row-text">
        <span className="settings-row-title">{t('appLanguage.title')}</span>
        <span className="settings-row-description">{t('appLanguage.description')}</span>
      </span>
      <select
        className="settings-select"
        value={selected}
        onChange={(e) => {
          const code = e.target.value;
          void switchLanguage(i18n, code);
          void updateSetting('app_language', code);
        }}
      >
        {interfaceLanguages().map((l) => (
          <option key={l.code} value={l.code}>
            {l.code === 'en' ? l.nativeName : languageOptionText(l.nativeName, l.name)}
          </option>
        ))}
      </select>
    </label>
  );
}

// Each name isolated, so that a right-to-left name beside a left-to-right one keeps its place
// (an option cannot take markup, so the isolates are characters).
export const languageOptionText = (native: string, english: string) => `\u2068${native}\u2069 (\u2068${english}\u2069)`;
