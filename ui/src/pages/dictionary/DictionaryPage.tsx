import { useEffect, useState } from 'react';
import { Search, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { listen } from '../../lib/transport';
import { useSettingsStore } from '../../lib/settingsStore';
import { openDialog, saveDialog } from '../../lib/platformFiles';
import { showToast } from '../../lib/toast';
import { SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { EmptyStateBox } from '../../components/EmptyStateBox';
import {
  addReplacement, addWord, cleanPhrase, FROM_MAX, mergeImport, readCsv, removeReplacement, removeWord, replacementMatches,
  SEARCH_FROM, searchQuery, TO_MAX, WORD_MAX, wordMatches, writeCsv, type LearnSuggestion, type Replacement,
} from './dictionaryRules';

const CSV_FILTER = { name: 'CSV', extensions: ['csv'] };

export function DictionaryPage() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const updating = useSettingsStore((s) => s.isUpdating);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const refreshSettings = useSettingsStore((s) => s.refreshSettings);
  const [word, setWord] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [query, setQuery] = useState('');

  const words: string[] = Array.isArray(settings?.custom_words) ? settings.custom_words : [];
  const replacements: Replacement[] = Array.isArray(settings?.replacements) ? settings.replacements : [];
  const suggestions: LearnSuggestion[] = Array.isArray(settings?.learn_suggestions) ? settings.learn_suggestions : [];
  const count = words.length + replacements.length;
  const q = count >= SEARCH_FROM ? searchQuery(query) : '';
  const shownWords = words.filter((w) => wordMatches(w, q));
  const shownReplacements = replacements.filter((r) => replacementMatches(r, q));
  const wordsBusy = updating.custom_words === true;
  const replacementsBusy = updating.replacements === true;

  useEffect(() => {
    const sub = listen('learn-suggestions-changed', () => void refreshSettings());
    return () => void sub.then((un) => un());
  }, [refreshSettings]);

  const submitWord = () => {
    const outcome = addWord(words, word);
    if (outcome.kind === 'duplicate') showToast('error', t('dictionary.duplicate', { word: outcome.word }));
    if (outcome.kind !== 'added') return;
    setWord('');
    void updateSetting('custom_words', outcome.list);
  };

  const submitReplacement = () => {
    const outcome = addReplacement(replacements, from, to);
    if (outcome.kind === 'duplicate') showToast('error', t('dictionary.duplicate', { word: outcome.word }));
    if (outcome.kind !== 'added') return;
    setFrom('');
    setTo('');
    void updateSetting('replacements', outcome.list);
  };

  const answer = async (s: LearnSuggestion, add: boolean) => {
    try {
      const result = await commands.answerLearnSuggestion(s.wanted, add);
      await refreshSettings();
      if (result === 'added') showToast('success', t('learnCorrections.suggest.added'));
      else if (result === 'exact') showToast('success', t('learnCorrections.suggest.exact', { heard: s.heard, wanted: s.wanted }));
    } catch (e) {
      console.error('Failed to answer the suggestion:', e);
    }
  };

  const exportCsv = async () => {
    try {
      const path = await saveDialog({ defaultPath: 'tivok-dictionary.csv', filters: [CSV_FILTER] });
      if (!path) return;
      const r = (await commands.saveTextFile(path, writeCsv(words, replacements))) as { status: string };
      if (r.status === 'ok') showToast('success', t('dictionary.exported'));
      else showToast('error', t('dictionary.csvFailed'));
    } catch (e) {
      console.error('Failed to export the dictionary:', e);
      showToast('error', t('dictionary.csvFailed'));
    }
  };

  const importCsv = async () => {
    try {
      const paths = await openDialog({ multiple: false, filters: [{ name: 'CSV', extensions: ['csv', 'txt'] }] });
      if (paths.length !== 1) return;
      const r = (await commands.readTextFile(paths[0])) as { status: string; data?: string };
      if (r.status !== 'ok' || typeof r.data !== 'string') {
        showToast('error', t('dictionary.csvFailed'));
        return;
      }
      const merged = mergeImport({ words, replacements }, readCsv(r.data));
      if (merged.wordsGrew) await updateSetting('custom_words', merged.words);
      if (merged.replacementsGrew) await updateSetting('replacements', merged.replacements);
      showToast('success', t('dictionary.imported', { count: merged.added }));
    } catch (e) {
      console.error('Failed to import the dictionary:', e);
      showToast('error', t('dictionary.csvFailed'));
    }
  };

  // A switch stored as its settings key; only an explicit true is on.
  const switchRow = (texts: 'learnCorrections' | 'screenContext', key: string) => (
    <SettingRow title={t(`${texts}.label`)} description={t(`${texts}.description`)} inlineDescription>
      <Toggle label={t(`${texts}.label`)} checked={settings?.[key] === true} busy={updating[key] === true} onChange={(v) => void updateSetting(key, v)} />
    </SettingRow>
  );

  const noMatch = <p className="settings-row m-0 text-sm text-[var(--color-mid-gray)]">{t('dictionary.noMatches')}</p>;

  return (
    <div className="page" data-page="dictionary">
      <SettingsGroup title={t('dictionary.title')} description={t('dictionary.intro')}>
        <div className="settings-row">
          <span className="text-sm" data-testid="dictionary-count">{t('dictionary.countPro', { count })}</span>
          <div className="flex gap-2">
            <button type="button" className="button-secondary" onClick={() => void importCsv()}>{t('dictionary.import')}</button>
            <button type="button" className="button-secondary" disabled={count === 0} onClick={() => void exportCsv()}>{t('dictionary.export')}</button>
          </div>
        </div>
        {switchRow('learnCorrections', 'learn_corrections')}
        {suggestions.length > 0 && (
          <div className="settings-row settings-row-stacked" data-testid="suggestions">
            <p className="m-0 text-sm text-[var(--color-mid-gray)]">{t('learnCorrections.suggest.hint')}</p>
            {suggestions.map((s) => (
              <div key={`${s.heard}\u0000${s.wanted}`} className="flex items-center gap-2" data-wanted={s.wanted}>
                <span className="min-w-0 flex-1 truncate">
                  {s.heard} <span aria-hidden="true">→</span> <span className="font-medium">{s.wanted}</span>
                </span>
                <button type="button" className="button-primary" onClick={() => void answer(s, true)}>{t('learnCorrections.suggest.add')}</button>
                <button type="button" className="button-secondary" onClick={() => void answer(s, false)}>{t('learnCorrections.suggest.no')}</button>
              </div>
            ))}
          </div>
        )}
        {switchRow('screenContext', 'screen_context')}
        {count >= SEARCH_FROM && (
          <label className="settings-row search-field">
            <Search size={14} aria-hidden="true" />
            <input type="search" className="settings-input flex-1" placeholder={t('dictionary.search')} aria-label={t('dictionary.search')} value={query} onChange={(e) => setQuery(e.currentTarget.value)} />
          </label>
        )}
      </SettingsGroup>

      <SettingsGroup title={t('dictionary.words.title')} description={t('dictionary.words.description')}>
        <div className="settings-row gap-2">
          <input
            className="settings-input flex-1"
            maxLength={WORD_MAX}
            placeholder={t('dictionary.words.placeholder')}
            aria-label={t('dictionary.words.placeholder')}
            value={word}
            onChange={(e) => setWord(e.currentTarget.value)}
            onKeyDown={(e) => e.key === 'Enter' && submitWord()}
          />
          <button type="button" className="button-primary" disabled={!cleanPhrase(word) || wordsBusy} onClick={submitWord}>{t('dictionary.add')}</button>
        </div>
        {words.length === 0 ? (
          <EmptyStateBox compact text={t('dictionary.words.empty')} testId="words-empty" />
        ) : shownWords.length === 0 ? (
          noMatch
        ) : (
          <div className="settings-row flex-wrap justify-start gap-1.5" data-testid="words">
            {shownWords.map((w, i) => (
              <button key={`${w}-${i}`} type="button" className="word-chip" aria-label={t('dictionary.remove', { word: w })} disabled={wordsBusy} onClick={() => void updateSetting('custom_words', removeWord(words, w))}>
                {w}
                <X size={12} aria-hidden="true" />
              </button>
            ))}
          </div>
        )}
      </SettingsGroup>

      <SettingsGroup title={t('dictionary.replace.title')} description={t('dictionary.replace.description')}>
        <div className="settings-row gap-2">
          <input className="settings-input min-w-0 flex-1" maxLength={FROM_MAX} placeholder={t('dictionary.replace.from')} aria-label={t('dictionary.replace.from')} value={from} onChange={(e) => setFrom(e.currentTarget.value)} />
          <span aria-hidden="true">→</span>
          <input
            className="settings-input min-w-0 flex-1"
            maxLength={TO_MAX}
            placeholder={t('dictionary.replace.to')}
            aria-label={t('dictionary.replace.to')}
            value={to}
            onChange={(e) => setTo(e.currentTarget.value)}
            onKeyDown={(e) => e.key === 'Enter' && submitReplacement()}
          />
          <button type="button" className="button-primary" disabled={!cleanPhrase(from) || !to.trim() || replacementsBusy} onClick={submitReplacement}>{t('dictionary.add')}</button>
        </div>
        {replacements.length === 0 ? (
          <EmptyStateBox compact text={t('dictionary.replace.empty')} testId="replacements-empty" />
        ) : shownReplacements.length === 0 ? (
          noMatch
        ) : (
          <div className="paper-card paper-ruled replacement-card" data-testid="replacements">
            {shownReplacements.map((r) => (
              <div key={r.from} className="replacement-line">
                <span className="font-diary italic">{r.from}</span>
                <span className="font-hand" aria-hidden="true">→</span>
                <span className="min-w-0 flex-1 break-words">{r.to}</span>
                <button type="button" className="button-link text-xs" aria-label={t('dictionary.remove', { word: r.from })} disabled={replacementsBusy} onClick={() => void updateSetting('replacements', removeReplacement(replacements, r.from))}>
                  {t('dictionary.removeShort')}
                </button>
              </div>
            ))}
          </div>
        )}
      </SettingsGroup>
    </div>
  );
}
