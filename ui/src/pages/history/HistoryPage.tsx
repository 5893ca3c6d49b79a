import { useEffect, useMemo, useRef, useState } from 'react';
import { FolderOpen, Search } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { EmptyStateBox } from '../../components/EmptyStateBox';
import { PlaybackContext } from './AudioPlayer';
import { HistoryEntryRow } from './HistoryEntryRow';
import { PlaybackCoordinator } from './historyRules';
import { useHistoryList } from './useHistoryList';

export function HistoryPage() {
  const { t } = useTranslation();
  const { state, loadNext, search, toggleSaved, remove } = useHistoryList();
  const [text, setText] = useState('');
  const coordinator = useMemo(() => new PlaybackCoordinator(), []);
  const sentinel = useRef<HTMLDivElement>(null);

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

  let body;
  if (state.loading) body = <p className="history-note">{t('settings.history.loading')}</p>;
  else if (state.entries.length === 0 && text.trim()) body = <p className="history-note">{t('settings.history.noMatches')}</p>;
  else if (state.entries.length === 0) body = <EmptyStateBox text={t('settings.history.empty')} testId="history-empty" />;
  else
    body = (
      <>
        {state.entries.map((e) => (
          <HistoryEntryRow key={e.id} entry={e} onToggleSaved={toggleSaved} onDelete={remove} />
        ))}
        <div ref={sentinel} className="history-sentinel" data-testid="history-sentinel" />
      </>
    );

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
      <PlaybackContext.Provider value={coordinator}>
        <div className="paper-card history-card" data-testid="history-list">
          {body}
        </div>
      </PlaybackContext.Provider>
    </div>
  );
}
