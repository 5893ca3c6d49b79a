import { Check, Download, HardDrive, Loader2, Trash2, WifiOff, TriangleAlert } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useSettingsStore } from '../../lib/settingsStore';
import { displayLanguages, formatModelSize, isLegacy, quantizationTag, type CardStatus, type ModelInfo } from './modelRules';
import { numberLocale } from '../../i18n/languages';
import { modelDisplayDescription, modelDisplayName } from './modelTexts';
import { languageDisplayName } from './speechLanguages';
import type { DownloadFailure } from './modelStore';

export interface ModelCardProps {
  model: ModelInfo;
  variant?: 'default' | 'featured';
  status?: CardStatus;
  disabled?: boolean;
  onSelect: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  downloadProgress?: number;
  downloadSpeed?: number;
  showRecommended?: boolean;
  // The last download's failure, shown with "Try again" (`onRetry`, else `onDownload`).
  failure?: DownloadFailure;
  onRetry?: (id: string) => void;
}

function ScoreBar({ label, value }: { label: string; value: number }) {
  return (
    <div className="flex items-center gap-2 text-xs text-[var(--color-mid-gray)]">
      <span className="w-14 text-end">{label}</span>
      <span className="h-1.5 w-16 overflow-hidden rounded-full bg-[var(--color-line)]">
        <span className="block h-full bg-[var(--color-logo-primary)]" style={{ width: `${Math.round(value * 100)}%` }} />
      </span>
    </div>
  );
}

export function ModelCard({
  model, variant = 'default', status = 'downloadable', disabled = false, onSelect, onDownload, onDelete, onCancel,
  downloadProgress, downloadSpeed, showRecommended = true, failure, onRetry,
}: ModelCardProps) {
  const { t, i18n } = useTranslation();
  const debug = useSettingsStore((s) => s.settings?.debug_mode === true);
  const name = modelDisplayName(i18n, model);
  const languages = displayLanguages(model);
  const clickable = (status === 'available' || status === 'downloadable') && !disabled;
  const activate = () => {
    if (!clickable) return;
    if (status === 'downloadable' && onDownload) onDownload(model.id);
    else onSelect(model.id);
  };
  const known = formatModelSize(model.size_mb, numberLocale(i18n.language));
  // An estimate of the file's size is shown as one.
  const size = known ? (model.size_is_approximate ? `~${known}` : known) : t('modelSelector.unknownSize');
  const tag = debug ? quantizationTag(model.filename) : null;
  const percent = Math.round(downloadProgress ?? 0);
  return (
    <div
      className={`model-card ${variant === 'featured' ? 'model-card-featured' : ''} ${disabled ? 'opacity-50 pointer-events-none' : ''}`}
      data-model-id={model.id}
      data-status={status}
      role={clickable ? 'button' : undefined}
      tabIndex={clickable ? 0 : undefined}
      aria-disabled={disabled || undefined}
      onClick={activate}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) {
          e.preventDefault();
          activate();
        }
      }}
    >
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="flex flex-wrap items-center gap-1.5">
            <span className="model-card-title">{name}</span>
            {showRecommended && model.is_recommended && <span className="chip chip-accent">{t('onboarding.recommended')}</span>}
            {status === 'active' && (
              <span className="chip chip-accent">
                <Check size={12} aria-hidden="true" /> {t('modelSelector.active')}
              </span>
            )}
            {model.is_custom && <span className="chip">{t('modelSelector.custom')}</span>}
            {isLegacy(model) && <span className="chip">{t('modelSelector.legacy')}</span>}
            {status === 'switching' && (
              <span className="chip">
                <Loader2 size={12} className="animate-spin" aria-hidden="true" /> {t('modelSelector.switching')}
              </span>
            )}
          </div>
          <p className="model-card-description">{modelDisplayDescription(i18n, model)}</p>
        </div>
        {((model.accuracy_score ?? 0) > 0 || (model.speed_score ?? 0) > 0) && (
          <div className="hidden shrink-0 flex-col gap-1 sm:flex">
            <ScoreBar label={t('onboarding.modelCard.accuracy')} value={model.accuracy_score ?? 0} />
            <ScoreBar label={t('onboarding.modelCard.speed')} value={model.speed_score ?? 0} />
          </div>
        )}
      </div>
      <div className="model-card-capabilities">
        {languages.length === 1 && (
          <span title={t('modelSelector.capabilities.singleLanguage')}>
            {t('modelSelector.capabilities.languageOnly', { language: languageDisplayName(languages[0], i18n.language) })}
          </span>
        )}
        {languages.length > 1 && <span title={t('modelSelector.capabilities.languageSelection')}>{t('modelSelector.capabilities.languageCount', { total: languages.length })}</span>}
        {model.supports_translation && <span title={t('modelSelector.capabilities.translation')}>{t('modelSelector.capabilities.translate')}</span>}
        {model.supports_streaming && <span title={t('modelSelector.capabilities.streaming')}>{t('modelSelector.streaming')}</span>}
        <span className="flex-1" />
        {(status === 'downloadable' || status === 'available' || status === 'active') && (
          <span className="flex items-center gap-1">
            {status === 'downloadable' ? <Download size={13} aria-hidden="true" /> : <HardDrive size={13} aria-hidden="true" />}
            <span>{size}</span>
            {tag && <span className="font-mono">{tag}</span>}
          </span>
        )}
        {onDelete && (status === 'available' || status === 'active') && (
          <button
            type="button"
            className="button-ghost text-[var(--color-error)]"
            title={t('modelSelector.deleteModel', { modelName: name })}
            onClick={(e) => {
              e.stopPropagation();
              onDelete(model.id);
            }}
          >
            <Trash2 size={13} aria-hidden="true" /> {t('common.delete')}
          </button>
        )}
      </div>
      {status === 'downloadable' && failure && (
        <div className="model-card-failure" role="alert" data-download-failed={failure.offline ? 'offline' : 'error'}>
          {failure.offline ? <WifiOff size={14} aria-hidden="true" /> : <TriangleAlert size={14} aria-hidden="true" />}
          <span className="flex-1">
            {failure.offline ? t('firstRun.download.offline') : t('firstRun.download.failed', { error: failure.error })}
          </span>
          {(onRetry ?? onDownload) && !disabled && (
            <button
              type="button"
              className="button-secondary"
              onClick={(e) => {
                e.stopPropagation();
                (onRetry ?? onDownload)?.(model.id);
              }}
            >
              {t('firstRun.download.retry')}
            </button>
          )}
        </div>
      )}
      {status === 'downloading' && downloadProgress !== undefined && (
        <div className="model-card-progress">
          <div className="progress-bar"><span style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} /></div>
          <div className="flex items-center gap-3 text-xs">
            <span>{t('modelSelector.downloading', { percentage: percent })}</span>
            {(downloadSpeed ?? 0) > 0 && <span className="font-mono">{t('modelSelector.downloadSpeed', { speed: (downloadSpeed ?? 0).toFixed(1) })}</span>}
            <span className="flex-1" />
            {onCancel && (
              <button
                type="button"
                className="button-secondary"
                aria-label={t('modelSelector.cancelDownload')}
                onClick={(e) => {
                  e.stopPropagation();
                  onCancel(model.id);
                }}
              >
                {t('modelSelector.cancel')}
              </button>
            )}
          </div>
        </div>
      )}
      {(status === 'verifying' || status === 'extracting') && (
        <div className="model-card-progress">
          <div className="progress-bar animate-pulse"><span style={{ width: '100%' }} /></div>
          <span className="text-xs">{t(status === 'verifying' ? 'modelSelector.verifyingGeneric' : 'modelSelector.extractingGeneric')}</span>
        </div>
      )}
    </div>
  );
}
