import { useCallback, useEffect, useRef, useState } from 'react';
import { create } from 'zustand';
import { platform as services } from '../../lib/platform';
import { ModelsFolder } from '../models/ModelsFolder';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { listen } from '../../lib/transport';
import { onFileDrop, openFileDialog, saveFileDialog, writeClipboard } from '../../lib/desktop';
import { showToast } from '../../lib/toast';
import { SettingsGroup } from '../../components/Settings';
import {
  baseName, downloadPercent, EXPORT_FORMATS, exportSpeakerNames, FILE_EXTENSIONS, fileErrorKey, formatElapsed,
  MEMO_POLL_MS, memoFailedKey, memoStartErrorKey, memoTitle, previewText, progressPercent, REVEAL_TICK_MS, revealParts,
  revealStep, SPEAKER_MODELS_MB, speakersPresent, withoutExtension,
  type ExportFormat, type FileProgress, type MemoStatus, type Segment,
} from './filesRules';

interface DiarizeStatus {
  installed: boolean;
  size_bytes: number;
}
interface ModelProgress {
  phase: string;
  downloaded?: number;
  total?: number;
  error?: string | null;
}

const SAVE_KEYS: Record<ExportFormat, string> = {
  txt: 'files.saveTxt', md: 'files.saveMd', srt: 'files.saveSrt', vtt: 'files.saveVtt', json: 'files.saveJson', docx: 'files.saveDocx',
};

// The newest live piece shows word by word; the earlier ones whole.
function LivePieces({ pieces }: { pieces: string[] }) {
  const newest = pieces.length > 0 ? pieces[pieces.length - 1] : '';
  const [shown, setShown] = useState(0);
  useEffect(() => {
    const parts = revealParts(newest);
    const step = revealStep(parts.length);
    setShown(0);
    if (parts.length === 0) return;
    let count = 0;
    const timer = setInterval(() => {
      count = Math.min(parts.length, count + step);
      setShown(count);
      if (count >= parts.length) clearInterval(timer);
    }, REVEAL_TICK_MS);
    return () => clearInterval(timer);
  }, [newest, pieces.length]);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.scrollTo?.({ top: ref.current.scrollHeight });
  }, [shown, pieces.length]);
  return (
    <div ref={ref} className="paper-card paper-ruled font-diary max-h-[18rem] overflow-y-auto p-3" data-testid="memo-live">
      {pieces.slice(0, -1).map((p, i) => (
        <span key={i}>{p} </span>
      ))}
      <span>{revealParts(newest).slice(0, shown).join('')}</span>
    </div>
  );
}

// What the page shows of a transcript outlives the page: leaving it for another and coming back,
// or a file run that ends while another page is shown, keeps the transcript, its title, the names
// given to the speakers and the choices made.
interface Kept {
  titleSource: string | null;
  result: Segment[] | null;
  renames: Record<number, string>;
  timestamps: boolean;
  hitLimit: boolean;
  labelSpeakers: boolean;
  speakerCount: number;
  running: boolean;
  error: string | null;
  noSpeakers: boolean;  // "speakers" was ticked while no speaker models were installed
}
export const useFilesKept = create<Kept>(() => ({
  titleSource: null, result: null, renames: {}, timestamps: false, hitLimit: false, labelSpeakers: false,
  speakerCount: 2, running: false, error: null, noSpeakers: false,
}));
type Update<T> = T | ((before: T) => T);
function useKept<K extends keyof Kept>(key: K): [Kept[K], (v: Update<Kept[K]>) => void] {
  const value = useFilesKept((s) => s[key]);
  const set = useCallback(
    (v: Update<Kept[K]>) =>
      useFilesKept.setState((s) => ({ [key]: typeof v === 'function' ? (v as (b: Kept[K]) => Kept[K])(s[key]) : v }) as Partial<Kept>),
    [key],
  );
  return [value, set];
}

export function FilesPage() {
  const { t } = useTranslation();
  const speakerFallback = useCallback((n: number) => t('files.speakers.default', { n }), [t]);
  const [titleSource, setTitleSource] = useKept('titleSource');
  const [running, setRunning] = useKept('running');
  const [progress, setProgress] = useState<FileProgress | null>(null);
  const [result, setResult] = useKept('result');
  const [error, setError] = useKept('error');
  const [hitLimit, setHitLimit] = useKept('hitLimit');
  const [memo, setMemo] = useState<MemoStatus | null>(null);
  const [pieces, setPieces] = useState<string[]>([]);
  const piecesRef = useRef<string[]>([]);
  const [labelSpeakers, setLabelSpeakers] = useKept('labelSpeakers');
  const [speakerCount, setSpeakerCount] = useKept('speakerCount');
  const [diarize, setDiarize] = useState<DiarizeStatus | null>(null);
  const diarizeRef = useRef<DiarizeStatus | null>(null);
  const [modelProgress, setModelProgress] = useState<ModelProgress | null>(null);
  const [finding, setFinding] = useState(false);
  const [renames, setRenames] = useKept('renames');
  const [timestamps, setTimestamps] = useKept('timestamps');
  const [noSpeakers, setNoSpeakers] = useKept('noSpeakers');
  const memoTitleRef = useRef<string | null>(null);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const chain = useRef(0);
  const alive = useRef(true);
  const taking = useRef(false);

  const speakersArg = labelSpeakers ? speakerCount : null;
  // Asked afresh before each run: speaker models may have been put in their folder meanwhile.
  const modelsMissing = async () => {
    if (!labelSpeakers) return false;
    try {
      const st: DiarizeStatus = await commands.diarizeStatus();
      if (st) {
        diarizeRef.current = st;
        setDiarize(st);
      }
    } catch (e) {
      console.error('Failed to read the speaker models:', e);
    }
    return diarizeRef.current !== null && !diarizeRef.current.installed;
  };

  const keepPieces = (next: string[]) => {
    piecesRef.current = next;
    setPieces(next);
  };
  const showResult = (segments: Segment[]) => {
    setRenames({});
    setResult(Array.isArray(segments) ? segments : []);
  };

  const readDiarize = useCallback(() => {
    commands
      .diarizeStatus()
      .then((s: DiarizeStatus) => {
        if (!alive.current || !s) return;
        diarizeRef.current = s;
        setDiarize(s);
      })
      .catch((e: unknown) => console.error('Failed to read the speaker models:', e));
  }, []);

  // One pass of the memo poll; `id` is the chain it belongs to.
  const pollPass = useCallback(async (id: number) => {
    if (id !== chain.current || !alive.current) return;
    let status: MemoStatus;
    try {
      status = await commands.memoStatus();
    } catch (e) {
      console.error('Failed to read the memo:', e);
      return;
    }
    if (id !== chain.current || !alive.current || !status) return;
    setMemo(status);
    const held = piecesRef.current.length;
    if (status.live_count > held) {
      try {
        const more: string[] = await commands.memoText(held);
        if (id === chain.current && Array.isArray(more)) keepPieces([...piecesRef.current, ...more]);
      } catch (e) {
        console.error('Failed to read the memo text:', e);
      }
    } else if (status.phase === 'idle' || status.live_count < held) {
      keepPieces([]);
    }
    if (status.phase === 'done') {
      // The backend hands the result over once: one pass takes it, and shows it even when a newer
      // poll started meanwhile (a stop restarts the poll while an older pass may be taking it).
      if (taking.current) return;
      taking.current = true;
      try {
        const segments: Segment[] = await commands.takeMemoResult();
        setTitleSource(memoTitleRef.current ?? memoTitle(t('files.memo.name'), new Date()));
        keepPieces([]);
        showResult(segments);
        setHitLimit(status.hit_limit === true);
        setMemo(null);
      } catch (e) {
        console.error('Failed to take the memo result:', e);
      } finally {
        taking.current = false;
      }
    } else if (status.phase === 'failed') {
      setError(t(memoFailedKey(status.error)));
    }
    if (status.phase === 'recording' || status.phase === 'transcribing') {
      pollTimer.current = setTimeout(() => void pollPass(id), MEMO_POLL_MS);
    }
  }, [t]);

  const restartPoll = useCallback(() => {
    if (pollTimer.current) clearTimeout(pollTimer.current);
    pollTimer.current = null;
    void pollPass(++chain.current);
  }, [pollPass]);

  useEffect(() => {
    alive.current = true;
    readDiarize();
    // Speaker models put in their folder by hand count as soon as the window has the focus again.
    const focus = services().onFocusChanged((focused) => focused && readDiarize()).catch(() => null);
    const subs = [
      listen<FileProgress>('file-transcribe-progress', (e) => setProgress(e.payload)),
      listen<number>('file-diarize-progress', (e) => setFinding(typeof e.payload === 'number' && e.payload > 0 && e.payload < 1)),
      listen<ModelProgress>('diarize-models-progress', (e) => {
        setModelProgress(e.payload);
        if (e.payload?.phase === 'done') readDiarize();
      }),
    ];
    restartPoll();
    return () => {
      alive.current = false;
      chain.current++;
      if (pollTimer.current) clearTimeout(pollTimer.current);
      for (const s of subs) void s.then((un) => un());
      void focus.then((un) => un?.());
    };
  }, [readDiarize, restartPoll]);

  const transcribe = useCallback(async (path: string) => {
    if (useFilesKept.getState().running) return;
    setRunning(true);
    // Without speaker models the file is still transcribed, without speakers, and the page says so.
    const withoutSpeakers = await modelsMissing();
    setNoSpeakers(withoutSpeakers);
    setTitleSource(path);
    setError(null);
    setResult(null);
    setProgress(null);
    setHitLimit(false);
    setFinding(false);
    try {
      const r = await commands.transcribeFile(path, withoutSpeakers ? null : speakersArg);
      // Kept whether or not the page is still shown.
      if (r.status === 'ok') showResult(r.data);
      else {
        const key = fileErrorKey(r.error);
        if (key) setError(t(key));
      }
    } catch (e) {
      console.error('File transcription failed:', e);
      setError(t('files.errors.failed'));
    } finally {
      setRunning(false);
      if (alive.current) setFinding(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [t, speakersArg, labelSpeakers]);

  const transcribeRef = useRef(transcribe);
  transcribeRef.current = transcribe;
  useEffect(() => {
    const sub = onFileDrop((paths) => void transcribeRef.current(paths[0]));
    return () => void sub.then((un) => un());
  }, []);

  const choose = async () => {
    try {
      const path = await openFileDialog([{ name: t('files.filter'), extensions: FILE_EXTENSIONS }]);
      if (path) await transcribe(path);
    } catch (e) {
      console.error('Failed to open the file picker:', e);
    }
  };

  // The transcript shown stays until the memo's own takes its place.
  const startMemo = async () => {
    setError(null);
    keepPieces([]);
    memoTitleRef.current = memoTitle(t('files.memo.name'), new Date());
    const withoutSpeakers = await modelsMissing();
    setNoSpeakers(withoutSpeakers);
    const r = await commands.startMemo(withoutSpeakers ? null : speakersArg).catch((e: unknown) => ({ status: 'error', error: String(e) }));
    if (r.status === 'error') {
      setError(t(memoStartErrorKey(r.error)));
      return;
    }
    restartPoll();
  };

  const memoAction = async (action: 'stopMemo' | 'cancelMemo') => {
    try {
      await commands[action]();
    } catch (e) {
      console.error(`Failed to ${action}:`, e);
    }
    restartPoll();
  };

  const retry = async () => {
    setError(null);
    try {
      const r = await commands.retryMemo();
      if (r.status === 'error') setError(t('files.errors.failed'));
    } catch {
      setError(t('files.errors.failed'));
    }
    restartPoll();
  };

  const preview = result ? previewText(result, renames, timestamps, speakerFallback) : '';
  const title = titleSource ? baseName(titleSource) : null;
  const plainTitle = withoutExtension(title ?? t('files.result'));
  const present = result ? speakersPresent(result) : [];

  const exportAs = async (format: ExportFormat) => {
    if (!result) return;
    try {
      const path = await saveFileDialog(`${plainTitle}.${format}`, [{ name: format.toUpperCase(), extensions: [format] }]);
      if (!path) return;
      const r = await commands.saveTranscript(path, format, plainTitle, result, timestamps, exportSpeakerNames(result, renames, speakerFallback));
      if (r.status === 'ok') showToast('success', t('files.saved'));
      else showToast('error', String(r.error));
    } catch (e) {
      showToast('error', e instanceof Error ? e.message : String(e));
    }
  };

  const copy = async () => {
    try {
      await writeClipboard(preview);
      showToast('success', t('files.copied'));
    } catch (e) {
      console.error('Failed to copy the transcript:', e);
    }
  };

  const recording = memo?.phase === 'recording';
  const memoTranscribing = memo?.phase === 'transcribing';
  const memoBusy = recording || memoTranscribing;
  const sizeMb = diarize ? Math.round(diarize.size_bytes / 1e6) : SPEAKER_MODELS_MB;
  const modelsDownloading = modelProgress?.phase === 'downloading';

  return (
    <div className="page flex flex-col gap-5" data-page="files">
      <SettingsGroup title={t('files.title')} description={t('files.intro')}>
        <div className="flex flex-col gap-3 p-3">
          <div className="flex flex-col items-center gap-2 rounded-lg border-2 border-dashed border-[var(--color-line)] p-6 text-center" data-testid="drop-zone">
            <span aria-hidden="true" className="font-hand text-3xl">~ ♪ ~</span>
            <span>{t('files.drop')}</span>
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <button type="button" className="button-primary" disabled={running || memoBusy} onClick={() => void choose()}>
              {t('files.choose')}
            </button>
            {!memoBusy && (
              <button type="button" className="button-secondary" disabled={running} onClick={() => void startMemo()}>
                {t('files.memo.record')}
              </button>
            )}
            {running && (
              <button type="button" className="button-secondary" onClick={() => void commands.cancelFileTranscription().catch(() => {})}>
                {t('files.cancel')}
              </button>
            )}
          </div>
          <p className="m-0 text-xs text-[var(--color-mid-gray)]">{t('files.formats')}</p>
          <div className="flex flex-wrap items-center gap-3">
            <label className="flex items-center gap-1.5 text-sm">
              <input type="checkbox" checked={labelSpeakers} disabled={running || memoBusy} onChange={(e) => setLabelSpeakers(e.target.checked)} />
              {t('files.speakers.label')}
            </label>
            {labelSpeakers && (
              <label className="flex items-center gap-1.5 text-sm">
                {t('files.speakers.count')}
                <select className="settings-select" value={speakerCount} disabled={running || memoBusy} onChange={(e) => setSpeakerCount(Number(e.target.value))}>
                  {[1, 2, 3, 4, 5, 6].map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </div>
          {labelSpeakers && (
            <div className="flex flex-col gap-1.5 text-sm" data-testid="speaker-models">
              <p className="m-0 text-xs text-[var(--color-mid-gray)]">{t('files.speakers.hint', { size: sizeMb })}</p>
              {diarize && !diarize.installed && (
                modelsDownloading ? (
                  <div className="flex items-center gap-2">
                    <span>{t('files.speakers.downloading', { percent: downloadPercent(modelProgress) })}</span>
                    <button type="button" className="button-secondary text-xs" onClick={() => void commands.cancelDiarizeDownload().catch(() => {})}>
                      {t('files.cancel')}
                    </button>
                  </div>
                ) : (
                  <button
                    type="button"
                    className="button-secondary self-start text-xs"
                    onClick={() => {
                      setModelProgress(null);
                      void commands.downloadDiarizeModels().catch((e: unknown) => console.error('Failed to download the speaker models:', e));
                    }}
                  >
                    {t('files.speakers.download')}
                  </button>
                )
              )}
              {modelProgress?.phase === 'error' && <p className="m-0 text-[var(--color-error)]">{t('files.speakers.downloadFailed')}</p>}
              {diarize && !diarize.installed && <ModelsFolder kind="diarization" />}
            </div>
          )}
          {recording && memo && (
            <div className="flex flex-wrap items-center gap-3" data-testid="memo-recording">
              <span className="animate-pulse inline-block h-2.5 w-2.5 rounded-full bg-red-600" aria-hidden="true" />
              <span className="font-mono">{formatElapsed(memo.secs)}</span>
              <span className="text-xs text-[var(--color-mid-gray)]">{t('files.memo.limit', { limit: formatElapsed(memo.limit_secs) })}</span>
              <button type="button" className="button-primary" onClick={() => void memoAction('stopMemo')}>
                {t('files.memo.stop')}
              </button>
              <button type="button" className="button-secondary" onClick={() => void memoAction('cancelMemo')}>
                {t('files.memo.discard')}
              </button>
            </div>
          )}
          {memoTranscribing && (
            <div className="flex flex-col gap-1.5" data-testid="memo-transcribing">
              <span className="text-sm">{finding ? t('files.speakers.finding') : t('files.memo.transcribing')}</span>
              <div className="progress-bar" role="progressbar" aria-valuenow={progressPercent(progress)}>
                <span style={{ width: `${progressPercent(progress)}%` }} />
              </div>
            </div>
          )}
          {memoBusy && pieces.length > 0 && <LivePieces pieces={pieces} />}
          {running && (
            <div className="flex flex-col gap-1.5" data-testid="file-progress">
              <span className="text-sm font-medium">{titleSource ? baseName(titleSource) : ''}</span>
              <div className="progress-bar" role="progressbar" aria-valuenow={progressPercent(progress)}>
                <span style={{ width: `${progressPercent(progress)}%` }} />
              </div>
              <span className="text-xs text-[var(--color-mid-gray)]" data-testid="file-progress-text">
                {finding
                  ? t('files.speakers.finding')
                  : progress
                    ? t('files.progress', { done: formatElapsed(progress.done_secs), total: formatElapsed(progress.total_secs) })
                    : t('files.preparing')}
              </span>
            </div>
          )}
          {error && (
            <div className="notice-box flex flex-wrap items-center gap-2" role="alert" data-testid="files-error">
              <span>{error}</span>
              {memo?.phase === 'failed' && typeof memo.error === 'string' && memo.error.startsWith('failed') && (
                <button type="button" className="button-secondary text-xs" onClick={() => void retry()}>
                  {t('files.memo.retry')}
                </button>
              )}
            </div>
          )}
          {hitLimit && <div className="notice-box" role="status">{t('files.memo.hitLimit')}</div>}
          {noSpeakers && labelSpeakers && (
            <div className="notice-box" role="status" data-testid="files-no-speakers">
              {t('files.speakers.withoutModels')}
            </div>
          )}
        </div>
      </SettingsGroup>

      {result && (
        <SettingsGroup title={title ?? t('files.result')}>
          <div className="flex flex-col gap-3 p-3" data-testid="files-result">
            {preview ? (
              <div className="paper-card paper-ruled max-h-[24rem] select-text overflow-y-auto whitespace-pre-wrap p-3" data-testid="files-preview">
                {preview}
              </div>
            ) : (
              <p className="empty-text m-0">{t('files.noSpeech')}</p>
            )}
            <div id="transcript-print" className="print-only">
              <h1 style={{ fontSize: '20pt' }}>{plainTitle}</h1>
              <div style={{ fontSize: '12pt', lineHeight: 1.5, whiteSpace: 'pre-wrap' }}>{preview}</div>
            </div>
            {present.length > 0 && (
              <div className="flex flex-col gap-1.5" data-testid="speaker-renames">
                <span className="text-sm font-medium">{t('files.speakers.rename')}</span>
                <div className="flex flex-wrap gap-2">
                  {present.map((n) => (
                    <input
                      key={n}
                      className="settings-input w-36"
                      aria-label={t('files.speakers.default', { n: n + 1 })}
                      placeholder={t('files.speakers.default', { n: n + 1 })}
                      value={renames[n] ?? ''}
                      onChange={(e) => setRenames((r) => ({ ...r, [n]: e.target.value }))}
                    />
                  ))}
                </div>
              </div>
            )}
            <label className="flex items-center gap-1.5 text-sm">
              <input type="checkbox" checked={timestamps} onChange={(e) => setTimestamps(e.target.checked)} />
              {t('files.timestamps')}
            </label>
            <div className="flex flex-wrap gap-2">
              <button type="button" className="button-primary" disabled={!preview} onClick={() => void copy()}>
                {t('files.copy')}
              </button>
              {EXPORT_FORMATS.map((f) => (
                <button key={f} type="button" className="button-secondary" disabled={!preview} onClick={() => void exportAs(f)}>
                  {t(SAVE_KEYS[f])}
                </button>
              ))}
              <button type="button" className="button-secondary" disabled={!preview} onClick={() => void commands.printWindow().catch(() => {})}>
                {t('files.printPdf')}
              </button>
            </div>
          </div>
        </SettingsGroup>
      )}
    </div>
  );
}
