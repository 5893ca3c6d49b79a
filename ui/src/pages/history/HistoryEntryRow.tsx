import { memo, useContext, useEffect, useRef, useState } from 'react';
import { Check, Copy, RotateCcw, Star, Trash2, WandSparkles } from 'lucide-react';
import { commands } from '../../lib/commands';
import { showToast } from '../../lib/toast';
import { AudioPlayer } from './AudioPlayer';
import { displayText, entryDate, hasText, type HistoryEntry } from './historyRules';
import { RowTextsContext } from './rowTexts';

// The icons are the same elements in every row: React builds each once.
const COPY = <Copy size={16} aria-hidden="true" />;
const CHECK = <Check size={16} aria-hidden="true" />;
const STAR = <Star size={16} aria-hidden="true" fill="none" />;
const STAR_FILLED = <Star size={16} aria-hidden="true" fill="currentColor" />;
const RESTYLE = <WandSparkles size={16} aria-hidden="true" />;
const RETRY = <RotateCcw size={16} aria-hidden="true" />;
const RETRYING = <RotateCcw size={16} aria-hidden="true" className="spin-back" />;
const DELETE = <Trash2 size={16} aria-hidden="true" />;

export const STYLES = ['verbatim', 'light', 'clean', 'polished'] as const;
type Style = (typeof STYLES)[number];

// A check mark for 2 s after a successful copy.
function useCopied(): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return [
    copied,
    () => {
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    },
  ];
}

interface Props {
  entry: HistoryEntry;
  // 1-based place in the list and the list's length (-1 while more may come).
  position: number;
  setSize: number;
  last: boolean;
  // Keeps the row in the document while it is out of view.
  onHold: (id: number, on: boolean) => void;
  onToggleSaved: (id: number) => void;
  onDelete: (id: number) => void;
}

export const HistoryEntryRow = memo(function HistoryEntryRow({ entry, position, setSize, last, onHold, onToggleSaved, onDelete }: Props) {
  const texts = useContext(RowTextsContext)!;
  const { t } = texts;
  const [copied, markCopied] = useCopied();
  const [styleCopied, markStyleCopied] = useCopied();
  const [retrying, setRetrying] = useState(false);
  const [panel, setPanel] = useState(false);
  const [style, setStyle] = useState<Style | null>(null);
  const [restyled, setRestyled] = useState<string | null>(null);
  const [rewriting, setRewriting] = useState(false);
  const [playing, setPlaying] = useState(false);
  const text = displayText(entry);

  // A row at work or open stays in the document when it is scrolled away.
  const busy = panel || retrying || rewriting || playing;
  useEffect(() => {
    if (!busy) return;
    onHold(entry.id, true);
    return () => onHold(entry.id, false);
  }, [busy, entry.id, onHold]);
  const withText = hasText(entry);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      markCopied();
    } catch (e) {
      console.error('Failed to copy:', e);
      showToast('error', t('settings.history.copyError'));
    }
  };

  const retry = async () => {
    setRetrying(true);
    try {
      const r = (await commands.retryHistoryEntryTranscription(entry.id)) as { status: string; error?: unknown };
      if (r.status !== 'ok') throw r.error;
    } catch (e) {
      console.error('Failed to re-transcribe:', e);
      showToast('error', t('settings.history.retranscribeError'));
    } finally {
      setRetrying(false);
    }
  };

  const restyle = async (mode: Style) => {
    setStyle(mode);
    setRewriting(true);
    try {
      const r = (await commands.restyleHistoryEntry(entry.id, mode, 'none')) as { status: string; data?: string; error?: unknown };
      if (r.status !== 'ok' || typeof r.data !== 'string') throw r.error;
      setRestyled(r.data);
    } catch (e) {
      console.error('Failed to restyle:', e);
      setRestyled(null);
      showToast('error', t('settings.history.restyle.failed'));
    } finally {
      setRewriting(false);
    }
  };

  return (
    <article
      className={`history-entry ${last ? 'history-entry-last' : ''}`}
      data-entry-id={entry.id}
      data-saved={entry.saved}
      tabIndex={-1}
      aria-posinset={position}
      aria-setsize={setSize}
      aria-labelledby={`history-date-${entry.id}`}
    >
      <div className="history-entry-head">
        <span className="history-date" id={`history-date-${entry.id}`}>{entryDate(entry.timestamp, texts.language)}</span>
        <div className="history-actions">
          <button type="button" className="icon-button" title={texts.copy} aria-label={texts.copy} disabled={!withText || retrying} onClick={() => void copy()}>
            {copied ? CHECK : COPY}
          </button>
          <button
            type="button"
            className={`icon-button ${entry.saved ? 'history-saved' : ''}`}
            title={entry.saved ? texts.unsave : texts.save}
            aria-label={entry.saved ? texts.unsave : texts.save}
            aria-pressed={entry.saved}
            disabled={retrying}
            onClick={() => onToggleSaved(entry.id)}
          >
            {entry.saved ? STAR_FILLED : STAR}
          </button>
          <button type="button" className="icon-button" title={texts.restyle} aria-label={texts.restyle} aria-pressed={panel} disabled={!withText || retrying} onClick={() => setPanel((p) => !p)}>
            {RESTYLE}
          </button>
          <button type="button" className="icon-button" title={texts.retranscribe} aria-label={texts.retranscribe} disabled={retrying || !entry.file_name} onClick={() => void retry()}>
            {retrying ? RETRYING : RETRY}
          </button>
          <button type="button" className="icon-button" title={texts.remove} aria-label={texts.remove} disabled={retrying} onClick={() => onDelete(entry.id)}>
            {DELETE}
          </button>
        </div>
      </div>
      {retrying ? (
        <p className="history-text history-transcribing">{texts.transcribing}</p>
      ) : withText ? (
        <p className="history-text select-text">{text}</p>
      ) : (
        <p className="history-text history-failed">{texts.failed}</p>
      )}
      {panel && (
        <div className="restyle-panel" data-testid="restyle-panel">
          <span className="text-xs text-[var(--color-mid-gray)]">{texts.restyle}</span>
          <div className="flex flex-wrap gap-1.5">
            {STYLES.map((s) => (
              <button key={s} type="button" className={`pill ${style === s ? 'pill-on' : ''}`} aria-pressed={style === s} disabled={rewriting} onClick={() => void restyle(s)}>
                {t(`formatting.mode.${s}`)}
              </button>
            ))}
          </div>
          {rewriting ? (
            <p className="history-text text-[var(--color-mid-gray)]">{t('settings.history.restyle.working')}</p>
          ) : (
            restyled != null && (
              <div className="flex items-start gap-2">
                <p className="history-text select-text flex-1" data-testid="restyled">{restyled}</p>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={texts.copy}
                  onClick={() => void navigator.clipboard.writeText(restyled).then(markStyleCopied, () => {})}
                >
                  {styleCopied ? CHECK : COPY}
                </button>
              </div>
            )
          )}
        </div>
      )}
      {/* An entry without a file name kept its text but not its recording (it could not be written). */}
      {entry.file_name && <AudioPlayer fileName={entry.file_name} onPlaying={setPlaying} texts={texts} />}
    </article>
  );
});
