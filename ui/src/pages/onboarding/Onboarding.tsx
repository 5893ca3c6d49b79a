import { useEffect, useRef, useState } from 'react';
import { CircleCheck, Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { useSettingsStore } from '../../lib/settingsStore';
import { platformName } from '../../lib/theme';
import { showToast } from '../../lib/toast';
import { Toggle } from '../../components/Settings';
import { FormatterModelCard } from '../formatting/FormatterModelCard';
import { LanguageNotes } from '../models/LanguageModelDialog';
import { ModelCard } from '../models/ModelCard';
import { useDownloadConfirm } from '../models/DownloadConfirm';
import { ModelsFolder } from '../models/ModelsFolder';
import { isLegacy, pickerLanguages, recommendForLanguage, type CardStatus, type ModelInfo } from '../models/modelRules';
import { useModelStore } from '../models/modelStore';
import { languageDisplayName, normalizeLanguageCode } from '../models/speechLanguages';
import { TypingTest } from '../stats/TypingTest';
import { timesFaster, type PreviewStep, type Step } from './onboardingRules';

function Screen({ children }: { children: React.ReactNode }) {
  return (
    <div className="onboarding-screen">
      <h1 className="font-display app-title text-center">Tivok Derizur</h1>
      {children}
    </div>
  );
}

// Linux and other systems ask for no permissions: every one they need is granted, and the step
// completes at once (a preview only shows it).
function PermissionsStep({ onComplete, preview = false }: { onComplete: () => void; preview?: boolean }) {
  const { t } = useTranslation();
  const kind = platformName();
  const granted = kind !== 'macos' && kind !== 'windows';
  useEffect(() => {
    if (granted && !preview) onComplete();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  if (granted)
    return (
      <div className="flex flex-col items-center gap-3 p-8" data-testid="permissions-all-set">
        <CircleCheck size={56} className="text-[var(--color-logo-primary)]" aria-hidden="true" />
        <p className="m-0 text-lg font-medium">{t('onboarding.permissions.allGranted')}</p>
      </div>
    );
  return (
    <div className="flex justify-center p-8">
      <Loader2 className="animate-spin" aria-hidden="true" />
    </div>
  );
}

function ModelStep({ onSelected, preview = false }: { onSelected: () => void; preview?: boolean }) {
  const { t, i18n } = useTranslation();
  const store = useModelStore();
  const [language, setLanguage] = useState('en');
  const [changed, setChanged] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const guard = useRef(false);
  const { confirm, dialog } = useDownloadConfirm();

  useEffect(() => {
    if (!pending || guard.current) return;
    const m = store.getModel(pending);
    if (!m?.is_downloaded || store.downloadingModels[pending] || store.verifyingModels[pending] || store.extractingModels[pending]) return;
    guard.current = true;
    void (async () => {
      if (await store.selectModel(pending)) {
        if (changed && m.supports_language_selection) await useSettingsStore.getState().updateSetting('selected_language', language);
        if (changed) commands.trackUiEvent('language_picked', normalizeLanguageCode(language)).catch(() => {});
        onSelected();
      } else {
        showToast('error', t('onboarding.errors.selectModel'));
        guard.current = false;
        setPending(null);
      }
    })();
  }, [pending, store, changed, language, onSelected, t]);

  // A preview chooses, downloads and cancels nothing.
  const choose = async (id: string, asked = false) => {
    if (preview) return;
    const m = store.getModel(id);
    if (m && !m.is_downloaded && !asked && !(await confirm(m))) return;
    setPending(id);
    if (m && !m.is_downloaded && !(await store.downloadModel(id))) setPending(null);
  };
  const statusOf = (m: ModelInfo): CardStatus =>
    store.extractingModels[m.id] ? 'extracting' : store.verifyingModels[m.id] ? 'verifying' : store.downloadingModels[m.id] ? 'downloading'
      : pending === m.id ? 'switching' : m.is_downloaded ? 'available' : 'downloadable';
  const card = (m: ModelInfo, featured = false) => (
    <ModelCard
      key={m.id}
      model={m}
      variant={featured ? 'featured' : 'default'}
      status={statusOf(m)}
      disabled={pending !== null && pending !== m.id}
      showRecommended={false}
      onSelect={(id) => void choose(id)}
      onDownload={(id) => void choose(id)}
      onCancel={(id) => {
        if (!preview) void store.cancelDownload(id).then((ok) => ok && setPending(null));
      }}
      failure={store.downloadErrors[m.id]}
      onRetry={(id) => void choose(id, true)}
      downloadProgress={store.downloadProgress[m.id]?.percentage}
      downloadSpeed={store.downloadStats[m.id]?.speed}
    />
  );
  const languages = pickerLanguages(store.models);
  const downloaded = store.models.filter((m) => m.is_downloaded);
  const downloadable = store.models.filter((m) => !m.is_downloaded && !isLegacy(m));
  const rec = recommendForLanguage(store.models, language);
  let featured: ModelInfo[];
  let rest: ModelInfo[];
  if (normalizeLanguageCode(language) === 'en') {
    const recommended = downloadable.filter((m) => m.is_recommended);
    featured = recommended.slice(0, 2);
    rest = showAll ? downloadable.filter((m) => !featured.includes(m)) : recommended.slice(2);
  } else {
    featured = [rec.recommended, rec.accurate].filter((m): m is ModelInfo => !!m && !m.is_downloaded);
    rest = rec.others.filter((m) => !m.is_downloaded);
  }
  return (
    <Screen>
      <p className="text-center">{t('onboarding.subtitle')}</p>
      {languages.length > 1 && (
        <label className="flex items-center justify-center gap-2">
          <span>{t('onboarding.language.label')}</span>
          <select
            className="settings-select"
            value={language}
            disabled={pending !== null}
            onChange={(e) => {
              setLanguage(e.target.value);
              setChanged(true);
              setShowAll(false);
            }}
          >
            {languages.map((c) => (
              <option key={c} value={c}>{languageDisplayName(c, i18n.language)}</option>
            ))}
          </select>
        </label>
      )}
      <LanguageNotes language={language} recommended={rec.recommended} />
      <ModelsFolder />
      {downloaded.length > 0 && (
        <>
          <h3 className="group-title">{t('onboarding.existingModelsTitle')}</h3>
          <div className="card-list">{downloaded.map((m) => card(m))}</div>
        </>
      )}
      <div className="card-list">{featured.map((m) => card(m, true))}</div>
      <div className="card-list">{rest.map((m) => card(m))}</div>
      {normalizeLanguageCode(language) === 'en' && downloadable.length > 2 && (
        <button type="button" className="button-link self-center" onClick={() => setShowAll(!showAll)}>
          {showAll ? t('onboarding.showFewerModels') : t('onboarding.showAllModels', { total: downloadable.length })}
        </button>
      )}
      {dialog}
    </Screen>
  );
}

function FormatterStep({ onComplete: complete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const [ready, setReady] = useState(false);
  const [optIn, setOptIn] = useState(false);
  // The usage switch is the usage question: leaving this screen answers it with the switch's
  // state, so the main view does not ask again.
  const optInRef = useRef(optIn);
  optInRef.current = optIn;
  const left = useRef(false);
  const onComplete = () => {
    if (left.current) return;
    left.current = true;
    void commands.answerAnalyticsPrompt(optInRef.current).catch(() => {}).finally(complete);
  };
  useEffect(() => {
    commands.getAnalyticsOptIn().then((v) => setOptIn(v === true)).catch(() => {});
  }, []);
  return (
    <Screen>
      <section className="settings-group">
        <h3 className="group-title px-3">{t('formatterModel.title')}</h3>
        <FormatterModelCard kind="formatter" autoStart onReady={() => setReady(true)} onSkip={onComplete} onUnavailable={() => setReady(true)} />
      </section>
      <section className="settings-group settings-row">
        <div className="settings-row-text">
          <span className="settings-row-title">{t('analytics.label')}</span>
          <span className="settings-row-description">{t('analytics.description')}</span>
        </div>
        <Toggle
          label={t('analytics.label')}
          checked={optIn}
          onChange={(v) => {
            setOptIn(v);
            // A refused choice is not shown as made.
            commands.setAnalyticsOptIn(v).catch(() => {
              setOptIn(!v);
              showToast('error', t('analytics.failed'));
            });
          }}
        />
      </section>
      {ready && (
        <button type="button" className="button-primary self-center" onClick={onComplete}>
          {t('formatterModel.continue')}
        </button>
      )}
    </Screen>
  );
}

function TypingStep({ onComplete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const [wpm, setWpm] = useState<number | null>(null);
  return (
    <Screen>
      <section className="settings-group flex flex-col gap-2 p-3">
        <h3 className="group-title">{t('onboarding.typing.title')}</h3>
        {wpm === null ? (
          <>
            <p className="m-0 text-sm">{t('onboarding.typing.description')}</p>
            <TypingTest
              onResult={(w) => {
                setWpm(w);
                commands.saveTypingWpm(w).catch(() => {});
              }}
            />
          </>
        ) : (
          <div data-testid="typing-result">
            <p className="m-0">{t('onboarding.typing.result', { value: wpm })}</p>
            <p className="m-0 text-sm">{t('onboarding.typing.compare', { speaking: 150, times: timesFaster(wpm) })}</p>
          </div>
        )}
      </section>
      <button type="button" className={`${wpm === null ? 'button-secondary' : 'button-primary'} self-center`} onClick={onComplete}>
        {wpm === null ? t('onboarding.typing.skip') : t('onboarding.typing.continue')}
      </button>
    </Screen>
  );
}

export function OnboardingStep({ step, onComplete }: { step: Exclude<Step, 'done'>; onComplete: () => void }) {
  if (step === 'accessibility') return <PermissionsStep onComplete={onComplete} />;
  if (step === 'model') return <ModelStep onSelected={onComplete} />;
  if (step === 'formatter') return <FormatterStep onComplete={onComplete} />;
  return <TypingStep onComplete={onComplete} />;
}

// A screen of the onboarding as the Debug page previews it: it changes nothing, its completion
// does nothing, and "Exit Preview" ends it.
export function OnboardingPreview({ step, onExit }: { step: PreviewStep; onExit: () => void }) {
  const { t } = useTranslation();
  const ignore = () => {};
  return (
    <div className="onboarding-preview" data-testid="onboarding-preview" data-preview-step={step}>
      <button type="button" className="button-secondary onboarding-preview-exit" autoFocus onClick={onExit}>
        {t('settings.debug.onboardingPreview.exitButton')}
      </button>
      {step === 'accessibility' ? <PermissionsStep onComplete={ignore} preview /> : <ModelStep onSelected={ignore} preview />}
    </div>
  );
}
