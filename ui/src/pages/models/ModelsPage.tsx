import { useState } from 'react';
import { Loader2, Radio, RefreshCw, Languages } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { platform } from '../../lib/platform';
import { LanguageFilter } from '../../components/LanguageFilter';
import { ModelCard } from './ModelCard';
import { useDownloadConfirm } from './DownloadConfirm';
import { ModelsFolder } from './ModelsFolder';
import { modelSections, type CardStatus, type ModelInfo } from './modelRules';
import { useModelStore } from './modelStore';
import { SPEECH_LANGUAGES, speechLanguageLabel } from './speechLanguages';

const FILTER_LANGUAGES = SPEECH_LANGUAGES.filter((l) => l.value !== 'auto');

export function ModelsPage() {
  const { t } = useTranslation();
  const store = useModelStore();
  const [search, setSearch] = useState('');
  const [language, setLanguage] = useState<string | null>(null);
  const [streaming, setStreaming] = useState(false);
  const [translation, setTranslation] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  const { confirm, dialog } = useDownloadConfirm();

  if (store.loading)
    return (
      <div className="flex justify-center p-8" aria-busy="true">
        <Loader2 className="animate-spin" aria-label={t('common.loading')} />
      </div>
    );

  const { downloaded, available } = modelSections(store.models, { language, streaming, translation, search }, store.currentModel, {
    downloading: store.downloadingModels,
    extracting: store.extractingModels,
  });

  const statusOf = (m: ModelInfo): CardStatus => {
    if (store.extractingModels[m.id]) return 'extracting';
    if (store.verifyingModels[m.id]) return 'verifying';
    if (store.downloadingModels[m.id]) return 'downloading';
    if (switching === m.id) return 'switching';
    if (m.is_downloaded) return m.id === store.currentModel ? 'active' : 'available';
    return 'downloadable';
  };
  const select = async (id: string) => {
    setSwitching(id);
    try {
      await store.selectModel(id);
    } finally {
      setSwitching(null);
    }
  };
  const remove = async (id: string) => {
    const m = store.getModel(id);
    const modelName = m?.name || id;
    const message =
      id === store.currentModel ? t('settings.models.deleteActiveConfirm', { modelName }) : t('settings.models.deleteConfirm', { modelName });
    let yes = false;
    try {
      yes = await platform().ask(message, { title: t('settings.models.deleteTitle'), kind: 'warning' });
    } catch (e) {
      console.error('Failed to ask before deleting a model:', e);
    }
    if (yes) await store.deleteModel(id);
  };
  const download = async (id: string) => {
    if (await confirm(store.getModel(id))) await store.downloadModel(id);
  };
  const card = (m: ModelInfo, showRecommended: boolean) => {
    const progress = store.downloadProgress[m.id];
    return (
      <ModelCard
        key={m.id}
        model={m}
        status={statusOf(m)}
        onSelect={(id) => void select(id)}
        onDownload={(id) => void download(id)}
        onRetry={(id) => void store.downloadModel(id)}
        failure={store.downloadErrors[m.id]}
        onCancel={(id) => void store.cancelDownload(id)}
        onDelete={(id) => void remove(id)}
        downloadProgress={progress?.percentage}
        downloadSpeed={store.downloadStats[m.id]?.speed}
        showRecommended={showRecommended}
      />
    );
  };
  const rescanLabel = t('settings.models.rescan.tooltip');
  return (
    <div className="page models-page">
      <h2 className="page-title">{t('settings.models.title')}</h2>
      <p className="page-description">{t('settings.models.description')}</p>
      <ModelsFolder />
      <input
        type="search"
        className="settings-input w-full"
        placeholder={t('settings.models.searchPlaceholder')}
        aria-label={t('settings.models.searchPlaceholder')}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      <div className="section-header">
        <h3 className="group-title">{t('settings.models.yourModels')}</h3>
        <div className="flex flex-wrap items-center gap-1.5">
          <button type="button" className="icon-button" title={rescanLabel} aria-label={rescanLabel} disabled={store.isRescanning} onClick={() => void store.rescanLocalModels()}>
            <RefreshCw size={14} className={store.isRescanning ? 'animate-spin' : ''} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-pressed={streaming} title={t('settings.models.filters.streaming')} aria-label={t('settings.models.filters.streaming')} onClick={() => setStreaming(!streaming)}>
            <Radio size={14} aria-hidden="true" />
          </button>
          <button type="button" className="icon-button" aria-pressed={translation} title={t('settings.models.filters.translation')} aria-label={t('settings.models.filters.translation')} onClick={() => setTranslation(!translation)}>
            <Languages size={14} aria-hidden="true" />
          </button>
          <LanguageFilter
            options={FILTER_LANGUAGES}
            value={language}
            buttonLabel={language ? (speechLanguageLabel(language) ?? language) : t('settings.models.filters.allLanguages')}
            leading={{ value: '', label: t('settings.models.filters.allLanguages') }}
            onChange={setLanguage}
          />
        </div>
      </div>
      <div className="card-list">{downloaded.map((m) => card(m, false))}</div>
      {available.length > 0 && (
        <>
          <h3 className="group-title">{t('settings.models.availableModels')}</h3>
          <div className="card-list">{available.map((m) => card(m, true))}</div>
        </>
      )}
      {downloaded.length === 0 && available.length === 0 && <p className="empty-text">{t('settings.models.noModelsMatch')}</p>}
      {dialog}
    </div>
  );
}
