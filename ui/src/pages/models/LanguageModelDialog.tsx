import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { create } from 'zustand';
import { commands } from '../../lib/commands';
import { useSettingsStore } from '../../lib/settingsStore';
import { showToast } from '../../lib/toast';
import { ModalDialog } from '../../components/ModalDialog';
import { ModelCard } from './ModelCard';
import { useDownloadConfirm } from './DownloadConfirm';
import { languageNotes, pickerLanguages, recommendForLanguage, type CardStatus, type ModelInfo } from './modelRules';
import { useModelStore } from './modelStore';
import { languageDisplayName, normalizeLanguageCode } from './speechLanguages';

export const useLanguageDialog = create<{ open: boolean; setOpen: (open: boolean) => void }>()((set) => ({
  open: false,
  setOpen: (open) => set({ open }),
}));

export function LanguageNotes({ language, recommended }: { language: string; recommended: ModelInfo | null }) {
  const { t, i18n } = useTranslation();
  const name = languageDisplayName(language, i18n.language);
  return (
    <>
        {languageNotes(language, recommended).map((note) => (
          <p key={note} className="notice-box text-sm">
            {t(note === 'formatting' ? 'onboarding.language.formattingNote' : 'onboarding.language.varies', { language: name })}
          </p>
        ))}
    </>
  );
}

export function LanguageModelDialog() {
  const { t, i18n } = useTranslation();
  const { open, setOpen } = useLanguageDialog();
  const store = useModelStore();
  const selected = useSettingsStore((s) => s.settings?.selected_language as string | undefined);
  const [language, setLanguage] = useState('en');
  const [pending, setPending] = useState<string | null>(null);
  const applying = useRef(false);
  const { confirm, dialog } = useDownloadConfirm();

  useEffect(() => {
    if (open) setLanguage(selected && selected !== 'auto' ? normalizeLanguageCode(selected) : 'en');
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps

  const { recommended, accurate } = recommendForLanguage(store.models, language);

  // A pending model is applied once it is on disk and no longer busy.
  useEffect(() => {
    if (!pending || applying.current) return;
    const m = store.getModel(pending);
    if (!m?.is_downloaded || store.downloadingModels[pending] || store.verifyingModels[pending] || store.extractingModels[pending]) return;
    applying.current = true;
    void (async () => {
      try {
        if (await store.selectModel(pending)) {
          if (m.supports_language_selection) await useSettingsStore.getState().updateSetting('selected_language', language);
          commands.trackUiEvent('language_picked', normalizeLanguageCode(language)).catch(() => {});
          showToast('success', t('settings.languageModel.applied', { model: m.name, language: languageDisplayName(language, i18n.language) }));
        }
      } finally {
        applying.current = false;
        setPending(null);
      }
    })();
  }, [pending, store, language, t, i18n.language]);

  const statusOf = (m: ModelInfo): CardStatus => {
    if (store.extractingModels[m.id]) return 'extracting';
    if (store.verifyingModels[m.id]) return 'verifying';
    if (store.downloadingModels[m.id]) return 'downloading';
    if (pending === m.id) return 'switching';
    if (m.id === store.currentModel) return 'active';
    return m.is_downloaded ? 'available' : 'downloadable';
  };
  const choose = async (id: string) => {
    const m = store.getModel(id);
    if (m && !m.is_downloaded && !(await confirm(m))) return;
    setPending(id);
    if (m && !m.is_downloaded && !(await store.downloadModel(id))) setPending(null);
  };
  const cancel = async (id: string) => {
    if (await store.cancelDownload(id)) setPending(null);
  };
  const card = (m: ModelInfo) => (
    <ModelCard
      key={m.id}
      model={m}
      variant="featured"
      status={statusOf(m)}
      disabled={pending !== null && pending !== m.id}
      onSelect={(id) => void choose(id)}
      onDownload={(id) => void choose(id)}
      onCancel={(id) => void cancel(id)}
      downloadProgress={store.downloadProgress[m.id]?.percentage}
      downloadSpeed={store.downloadStats[m.id]?.speed}
      showRecommended={false}
    />
  );
  const languageName = languageDisplayName(language, i18n.language);
  return (
    <>
      <ModalDialog open={open} onClose={() => setOpen(false)} title={t('settings.languageModel.groupTitle')} closeLabel={t('settings.languageModel.close')}>
        <div className="flex flex-col gap-3">
          <label className="flex items-center gap-2">
            <span>{t('onboarding.language.label')}</span>
            <select className="settings-select" value={language} disabled={pending !== null} onChange={(e) => setLanguage(e.target.value)}>
              {pickerLanguages(store.models).map((code) => (
                <option key={code} value={code}>
                  {languageDisplayName(code, i18n.language)}
                </option>
              ))}
            </select>
          </label>
          <LanguageNotes language={language} recommended={recommended} />
          <h3 className="group-title">{t('onboarding.language.bestFor', { language: languageName })}</h3>
          {recommended && card(recommended)}
          {accurate && (
            <>
              <p className="text-sm text-[var(--color-mid-gray)]">{t('onboarding.language.moreAccurate')}</p>
              {card(accurate)}
            </>
          )}
        </div>
      </ModalDialog>
      {dialog}
    </>
  );
}
