import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { listen } from '../../lib/transport';
import { numberLocale } from '../../i18n/languages';
import { platform as services } from '../../lib/platform';
import { ModelsFolder } from '../models/ModelsFolder';
import { modelSizeText } from './formattingRules';

interface Status {
  installed: boolean;
  downloading: boolean;
  filename: string;
  size_bytes: number;
  custom?: boolean;
}
interface Progress {
  phase: 'downloading' | 'verifying' | 'done' | 'error' | 'cancelled';
  downloaded: number;
  total: number;
  error: string | null;
  filename?: string;
}

export const downloadPercent = (p: { downloaded: number; total: number } | null) =>
  p && p.total > 0 ? Math.floor((p.downloaded / p.total) * 100) : 0;

// Both models' downloads send "formatter-model-progress": a payload naming another file than the
// card's is not the card's; one naming none, or one before the status is known, is taken.
// A download error as the user can act on it: no network is said in words, not as the transfer
// library's text ("Could not resolve host ...").
export const offlineError = (message: string) =>
  /resolve host|resolve proxy|couldn't connect|could not connect|failed to connect|network is unreachable|timed out|connection refused|no route to host/i.test(message);

export const concernsModel = (payload: { filename?: string } | null, filename: string | null) =>
  !payload?.filename || !filename || payload.filename === filename;

// The local formatting model (or the edit-by-voice model): its status, download and progress.
export function FormatterModelCard({ kind = 'formatter', onReady, onSkip, onUnavailable, autoStart = false }: {
  kind?: 'formatter' | 'command';
  onReady?: () => void;
  onSkip?: () => void;
  // Called when the backend has no model to offer (no status), so an owner can move on.
  onUnavailable?: () => void;
  autoStart?: boolean;
}) {
  const { t, i18n } = useTranslation();
  const [status, setStatus] = useState<Status | null | undefined>(undefined);
  const [progress, setProgress] = useState<Progress | null>(null);
  const started = useRef(false);
  const readyRef = useRef(onReady);
  readyRef.current = onReady;
  const fileRef = useRef<string | null>(null);
  fileRef.current = status?.filename ?? null;

  const fetchStatus = async () => {
    try {
      const s = kind === 'command' ? await commands.getCommandModelStatus() : await commands.getFormatterModelStatus();
      setStatus(s ?? null);
      if (s?.installed) readyRef.current?.();
      if (!s) onUnavailable?.();
      return s as Status | null;
    } catch (e) {
      console.error('Failed to read the formatting model status:', e);
      setStatus(null);
      onUnavailable?.();
      return null;
    }
  };
  const start = async () => {
    setProgress({ phase: 'downloading', downloaded: 0, total: 0, error: null });
    try {
      await (kind === 'command' ? commands.downloadCommandModel() : commands.downloadFormatterModel());
    } catch (e) {
      setProgress({ phase: 'error', downloaded: 0, total: 0, error: e instanceof Error ? e.message : String(e) });
    }
    void fetchStatus();
  };

  useEffect(() => {
    void fetchStatus().then((s) => {
      if (autoStart && s && !s.installed && !started.current) {
        started.current = true;
        void start();
      }
    });
    const sub = listen<Progress>('formatter-model-progress', (e) => {
      if (!concernsModel(e.payload, fileRef.current)) return;
      setProgress(e.payload);
      if (e.payload?.phase === 'done') {
        void fetchStatus();
        readyRef.current?.();
      }
    });
    // A model file put in the folder by hand counts as soon as the window has the focus again.
    const focus = services().onFocusChanged((focused) => focused && void fetchStatus()).catch(() => null);
    return () => {
      void sub.then((un) => un());
      void focus.then((un) => un?.());
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  if (!status) return null;
  const ready = status.installed || progress?.phase === 'done';
  const running = !ready && (progress?.phase === 'downloading' || progress?.phase === 'verifying');
  const texts = kind === 'command' ? { intro: 'editByVoice.modelIntro', ready: 'editByVoice.modelReady' } : { intro: 'formatterModel.intro', ready: 'formatterModel.ready' };
  return (
    <div className="flex flex-col gap-2 p-3" data-testid={`model-card-${kind}`}>
      <p className="m-0 text-sm">{t(texts.intro)}</p>
      {ready ? (
        <p className="m-0 text-sm font-medium" data-testid="formatter-ready">
          {status.custom ? t('formatterModel.ownReady', { name: status.filename }) : t(texts.ready)}
        </p>
      ) : (
        <>
          <span className="text-sm text-[var(--color-mid-gray)]">{t('formatterModel.size', { size: modelSizeText(status.size_bytes, numberLocale(i18n.language)) })}</span>
          {running && (
            <>
              <div className="progress-bar"><span style={{ width: `${downloadPercent(progress)}%` }} /></div>
              <span className="text-xs">
                {progress?.phase === 'verifying' ? t('formatterModel.verifying') : t('formatterModel.downloading', { percent: downloadPercent(progress) })}
              </span>
            </>
          )}
          {progress?.phase === 'error' && (
            <p className="m-0 text-sm text-[var(--color-error)]">
              {(progress.error ?? '').startsWith('checksum')
                ? t('formatterModel.errors.checksum')
                : offlineError(progress.error ?? '')
                  ? t('firstRun.download.offline')
                  : t('formatterModel.errors.other', { message: progress.error ?? '' })}
            </p>
          )}
          <div className="flex gap-2">
            {running ? (
              <button type="button" className="button-secondary" onClick={() => void commands.cancelFormatterModelDownload().catch(() => {})}>
                {t('formatterModel.cancel')}
              </button>
            ) : (
              <>
                <button type="button" className="button-primary" onClick={() => void start()}>
                  {progress?.phase === 'error' ? t('formatterModel.retry') : progress?.phase === 'cancelled' ? t('formatterModel.resume') : t('formatterModel.download')}
                </button>
                {onSkip && (
                  <button type="button" className="button-secondary" onClick={onSkip}>
                    {t('formatterModel.skip')}
                  </button>
                )}
              </>
            )}
          </div>
          {onSkip && <p className="m-0 text-xs text-[var(--color-mid-gray)]">{t('formatterModel.skipHint')}</p>}
        </>
      )}
      {kind === 'formatter' && <ModelsFolder kind="formatter" />}
    </div>
  );
}
