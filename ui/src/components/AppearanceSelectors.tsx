import { useTranslation } from 'react-i18next';
import { applyLook, applyTheme, normaliseLook, normaliseTheme } from '../lib/theme';
import { useSettingsStore } from '../lib/settingsStore';

// Theme and look: applied to the page at once, then stored.
export function AppearanceSelectors() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const updating = useSettingsStore((s) => s.isUpdating);
  const theme = normaliseTheme(settings?.theme);
  const look = normaliseLook(settings?.look);
  return (
    <>
      <label className="settings-row">
        <span className="settings-row-text">
          <span className="settings-row-title">{t('theme.title')}</span>
          <span className="settings-row-description">{t('theme.description')}</span>
        </span>
        <select
          className="settings-select"
          value={theme}
          disabled={!!updating.theme}
          onChange={(e) => {
            applyTheme(e.target.value);
            void updateSetting('theme', e.target.value);
          }}
        >
          {(['system', 'light', 'dark'] as const).map((v) => (
            <option key={v} value={v}>
              {t(`theme.options.${v}`)}
            </option>
          ))}
        </select>
      </label>
      <label className="settings-row">
        <span className="settings-row-text">
          <span className="settings-row-title">{t('look.title')}</span>
          <span className="settings-row-description">{t('look.description')}</span>
        </span>
        <select
          className="settings-select"
          value={look}
          disabled={!!updating.look}
          onChange={(e) => {
            applyLook(e.target.value);
            void updateSetting('look', e.target.value);
          }}
        >
          {(['diary', 'ink'] as const).map((v) => (
            <option key={v} value={v}>
              {t(`look.options.${v}`)}
            </option>
          ))}
        </select>
      </label>
    </>
  );
}
