import { useState } from 'react';
import { Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useSettingsStore } from '../../lib/settingsStore';
import { LanguageFilter } from '../../components/LanguageFilter';
import { ResetButton, SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { useDownloadConfirm } from './DownloadConfirm';
import { findLanguageMismatch, shownLanguage, spokenLanguageOptions } from './modelRules';
import { useModelStore } from './modelStore';
import { languageDisplayName, SPEECH_LANGUAGES, speechLanguageLabel } from './speechLanguages';

// The General page's banner when the current model cannot transcribe one of my languages.
export function ModelLanguageBanner() {
  const { t, i18n } = useTranslation();
  const store = useModelStore();
  const myLanguages = useSettingsStore((s) => s.settings?.my_languages as string[] | undefined);
  const [busy, setBusy] = useState(false);
  const { confirm, dialog } = useDownloadConfirm();
  const current = store.getModel(store.currentModel);
  const mismatch = findLanguageMismatch(current, myLanguages, store.models);
  if (!mismatch?.suggestion || !current) return null;
  const suggestion = mismatch.suggestion;
  const downloading = store.downloadingModels[suggestion.id] === true;
  const switchTo = async () => {
    if (!suggestion.is_downloaded && !(await confirm(suggestion))) return;
    setBusy(true);
    try {
      if (!suggestion.is_downloaded && !(await store.downloadModel(suggestion.id))) return;
      await store.selectModel(suggestion.id);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="banner" role="status" data-testid="model-language-banner">
      <span className="flex-1 text-sm">
        {t('modelLanguage.message', {
          languages: mismatch.missing.map((l) => languageDisplayName(l, i18n.language)).join(', '),
          model: current.name,
          recommended: suggestion.name,
        })}
      </span>
      <button type="button" className="button-primary" disabled={downloading || busy} onClick={() => void switchTo()}>
        {downloading ? t('modelLanguage.downloading', { model: suggestion.name }) : t('modelLanguage.switch', { model: suggestion.name })}
      </button>
      {dialog}
    </div>
  );
}

// "{{model}} Settings": the spoken language and translation of the current model.
export function ModelSettingsGroup() {
  const { t } = useTranslation();
  const store = useModelStore();
  const settings = useSettingsStore((s) => s.settings);
  const updating = useSettingsStore((s) => s.isUpdating);
  const current = store.getModel(store.currentModel);
  if (!current || !(current.supports_language_selection || current.supports_translation)) return null;
  const stored = settings?.selected_language as string | undefined;
  const shown = shownLanguage(current, stored);
  const options = spokenLanguageOptions(current, SPEECH_LANGUAGES);
  const busy = updating.selected_language === true;
  return (
    <SettingsGroup title={t('settings.modelSettings.title', { model: current.name })}>
      {current.supports_language_selection && (
        <SettingRow title={t('settings.general.language.title')} description={t('settings.general.language.description')}>
          <div className="relative">
            <LanguageFilter
              options={options}
              value={shown}
              buttonLabel={shown === 'auto' ? t('settings.general.language.auto') : (speechLanguageLabel(shown) ?? shown)}
              onChange={(v) => v && void useSettingsStore.getState().updateSetting('selected_language', v)}
              disabled={busy}
              ariaLabel={t('settings.general.language.title')}
            />
            {busy && <Loader2 size={14} className="animate-spin absolute inset-0 m-auto" aria-hidden="true" />}
          </div>
          <ResetButton label={t('common.reset')} disabled={busy} onClick={() => void useSettingsStore.getState().resetSetting('selected_language')} />
        </SettingRow>
      )}
      {current.supports_translation && (
        <SettingRow title={t('settings.advanced.translateToEnglish.label')} description={t('settings.advanced.translateToEnglish.description')}>
          <Toggle
            label={t('settings.advanced.translateToEnglish.label')}
            checked={settings?.translate_to_english === true}
            busy={updating.translate_to_english}
            onChange={(v) => void useSettingsStore.getState().updateSetting('translate_to_english', v)}
          />
        </SettingRow>
      )}
    </SettingsGroup>
  );
}
