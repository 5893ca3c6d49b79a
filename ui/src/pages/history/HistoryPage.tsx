import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { FolderOpen, Search } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { EmptyStateBox } from '../../components/EmptyStateBox';
import { PlaybackContext } from './AudioPlayer';
import { HistoryEntryRow } from './HistoryEntryRow';
import { PlaybackCoordinator } from './historyRules';
import { useHistoryList } from './useHistoryList';
import { useVirtualRows } from './useVirtualRows';
import { rowTexts, RowTextsContext } from './rowTexts';

export function HistoryPage() {
  const { t, i18n } = useTranslation();
  const texts = useMemo(() => rowTexts(t, i18n.language), [t, i18n.language]);
  const { state, loadNext, search, toggleSaved, remove } = useHistoryList();
  const [text, setText] = useState('');
  const coordinator = useMemo(() => new PlaybackCoordinator(), []);
  const sentinel = useRef<HTMLDivElement>(null);
  const feed = useRef<HTMLDivElement>(null);
  // While a new list loads, none is shown.
  const ids = useMemo(() => (state.loading ? [] : state.entries.map((e) => e.id)), [state.entries, state.loading]);
  const rows = useVirtualRows(feed, ids);

  // The next page when the sentinel shows, by any amount; observed afresh after each page, so
  // that a sentinel still in view asks again.
  useEffect(() => {
    const el = sentinel.current;
    if (!el) return;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) void loadNext();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [loadNext, state.entries.length, state.loading, state.running === 0]);

  const openFolder = async () => {
    try {
      const r = (await commands.openRecordingsFolder()) as { status: string; error?: unknown };
      if (r.status !== 'ok') console.error('Failed to open the recordings folder:', r.error);
    } catch (e) {
      console.error('Failed to open the recordings folder:', e);
    }
  };

  // Page Down and Page Up move between entries, as in a feed.
  const step = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'PageDown' && e.key !== 'PageUp') return;
    const id = Number((e.target as Element).closest<HTMLElement>('[data-entry-id]')?.dataset.entryId);
    const at = ids.indexOf(id);
    if (at < 0) return;
    e.preventDefault();
    rows.focusRow(at + (e.key === 'PageDown' ? 1 : -1));
  };

  const count = ids.length;
  let note = null;
  if (state.loading) note = <p className="history-note">{t('settings.history.loading')}</p>;
  else if (count === 0 && text.trim()) note = <p className="history-note">{t('settings.history.noMatches')}</p>;
  else if (count === 0) note = <EmptyStateBox text={t('settings.history.empty')} testId="history-empty" />;

  return (
    <div className="page" data-page="history" data-loading={state.loading} data-has-more={state.hasMore}>
      <div className="section-header">
        <h2 className="group-title">{t('settings.history.title')}</h2>
        <button type="button" className="button-secondary" onClick={() => void openFolder()}>
          <FolderOpen size={14} aria-hidden="true" />
          {t('settings.history.openFolder')}
        </button>
      </div>
      <label className="search-field">
        <Search size={14} aria-hidden="true" />
        <input
          type="search"
          className="settings-input flex-1"
          placeholder={t('settings.history.search')}
          aria-label={t('settings.history.search')}
          value={text}
          onChange={(e) => {
            setText(e.currentTarget.value);
            search(e.currentTarget.value);
          }}
        />
      </label>
      <RowTextsContext.Provider value={texts}>
      <PlaybackContext.Provider value={coordinator}>
        <div className="paper-card history-card" data-testid="history-list" data-rows={count}>
          {note}
          {/* Only the rows near the view are in the document; the others stand as gaps. */}
          <div ref={feed} role="feed" className="history-feed" aria-busy={state.running > 0} aria-label={t('settings.history.title')} onKeyDown={step}>
            {rows.slots.map((s) => {
              if ('gap' in s) return <div key={`gap-${s.from}`} className="history-gap" style={{ height: s.gap }} aria-hidden="true" />;
              const e = state.entries[s.row];
              return (
                <HistoryEntryRow
                  key={e.id}
                  entry={e}
                  position={s.row + 1}
                  setSize={state.hasMore ? -1 : count}
                  last={s.row === count - 1}
                  onHold={rows.hold}
                  onToggleSaved={toggleSaved}
                  onDelete={remove}
                />
              );
            })}
          </div>
          {count > 0 && <div ref={sentinel} className="history-sentinel" data-testid="history-sentinel" />}
        </div>
      </PlaybackContext.Provider>
      </RowTextsContext.Provider>
    </div>
  );
}
