import { useCallback, useEffect, useMemo, useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { numberLocale } from '../../i18n/languages';
import { platformName } from '../../lib/theme';
import { listen } from '../../lib/transport';
import { useSettingsStore } from '../../lib/settingsStore';
import { MascotPortrait } from '../../components/MascotPortrait';
import { shortcutForPeople } from '../general/shortcutText';
import { useFollowShortcutReach } from '../general/ShortcutReachNotice';
import { shortcutsUnheard } from '../general/shortcutReach';
import type { HistoryEntry, PaginatedHistory } from '../history/historyRules';
import { DaySeal } from './DaySeals';
import { QUOTES } from './quotes';
import {
  isWebAddress, localDayKey, meterWidth, milestonePercent, nextWordMilestone, noonOf, quoteKey, sealKinds,
  SHORT_WINDOW_ROWS, tipKey, tipText, TODAY_LIMIT, todaysDictations, wordsToGo, type DayWords, type Milestone, type Streak,
} from './todayRules';

interface TodayStats {
  today_words: number;
  speaking_wpm: number | null;
  time_saved_minutes: number;
  streak: Streak;
  last_7_days: DayWords[];
  meter_words: number;
  meter_target: number;
  meter_percent: number;
}

function Meter({ label, value, percent, hint, testId }: { label: string; value: string; percent: number; hint?: string; testId: string }) {
  return (
    <div className="today-meter" data-testid={testId}>
      <div className="flex items-baseline justify-between gap-2">
        <span className="group-title m-0">{label}</span>
        <span className="text-sm">{value}</span>
      </div>
      <div className="meter-track">
        <div className="meter-fill" style={{ width: `${meterWidth(percent)}%` }} />
      </div>
      {hint && <span className="text-xs text-[var(--color-mid-gray)]">{hint}</span>}
    </div>
  );
}

export function TodayPage() {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const bindings = useSettingsStore((s) => s.settings?.bindings as Record<string, { current_binding?: string }> | undefined);
  const binding = bindings?.transcribe?.current_binding;
  // A chord with Fn cannot fire away from a Mac: such a tip gives way to another.
  // No shortcut is heard on this desktop: no tip or hint names a chord to press.
  const unheard = shortcutsUnheard(useFollowShortcutReach());
  const chord = (id: string) => {
    const text = bindings?.[id]?.current_binding;
    if (unheard) return '';
    return text && (platformName() === 'macos' || !/(^|\+)\s*fn\s*(\+|$)/i.test(text)) ? shortcutForPeople(text) : '';
  };
  const [stats, setStats] = useState<TodayStats | null>(null);
  const [milestones, setMilestones] = useState<Milestone[]>([]);
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [apps, setApps] = useState<Map<number, string>>(new Map());
  const [scratch, setScratch] = useState('');

  const load = useCallback(async () => {
    try {
      setStats(await commands.getTivokStats());
      const list = await commands.getAchievements();
      if (Array.isArray(list)) setMilestones(list);
      const page = (await commands.getHistoryEntries(null, TODAY_LIMIT)) as { status: string; data?: PaginatedHistory };
      if (page.status === 'ok' && Array.isArray(page.data?.entries)) setEntries(page.data.entries);
    } catch (e) {
      console.error('Failed to load today:', e);
    }
  }, []);

  useEffect(() => {
    void load();
    const sub = listen('tivok-status-changed', () => void load());
    return () => void sub.then((un) => un());
  }, [load]);

  const now = new Date();
  const rows = todaysDictations(entries, now);
  const ids = rows.map((r) => r.id).join(',');
  useEffect(() => {
    if (!ids) return;
    let gone = false;
    commands
      .getEntryApps(ids.split(',').map(Number))
      .then((pairs: unknown) => {
        if (gone || !Array.isArray(pairs)) return;
        setApps(new Map(pairs.filter((p) => Array.isArray(p) && p.length === 2).map(([id, name]) => [Number(id), String(name)])));
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, [ids]);

  const number = useMemo(() => new Intl.NumberFormat(numberLocale(lang)), [lang]);
  const title = (
    <h2 className="page-title m-0" data-testid="today-date">
      {new Intl.DateTimeFormat(lang, { weekday: 'long', day: 'numeric', month: 'long' }).format(now)}
    </h2>
  );
  // The day's title is drawn at once; the figures follow with the statistics.
  if (!stats)
    return (
      <div className="page today-page" data-page="today" data-loading="true">
        <header className="today-header">{title}</header>
      </div>
    );

  const todayKey = localDayKey(now);
  const seals = sealKinds(stats.last_7_days ?? [], stats.streak, todayKey);
  const narrow = new Intl.DateTimeFormat(lang, { weekday: 'narrow' });
  // The diary is written in English: another interface language shows no quote rather than an English one.
  const quote = lang.split('-')[0] === 'en' ? QUOTES[quoteKey(now)] : undefined;
  const next = nextWordMilestone(milestones);
  const time = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
  const streakText = t('stats.streak.days', { count: stats.streak.days });
  const saved = t('stats.saved.value', { count: Math.round(stats.time_saved_minutes) });
  const underline = { u: <u className="today-u" /> };
  const wordMeter = (testId: string) => (
    <Meter
      testId={testId}
      label={t('stats.meter.title')}
      value={t('stats.meter.words', { words: stats.meter_words, target: stats.meter_target })}
      percent={stats.meter_percent}
    />
  );

  return (
    <div className="page today-page" data-page="today">
      <header className="today-header">
        <div className="flex flex-col">
          {title}
          <span className="look-ink-only text-sm text-[var(--color-mid-gray)]" data-testid="today-figures">
            {t('today.words', { count: stats.today_words, formatted: number.format(stats.today_words) })}
            {stats.speaking_wpm != null && ` · ${t('stats.speed.wpm', { value: stats.speaking_wpm })}`}
          </span>
        </div>
        <div className="today-seals" role="img" aria-label={t('today.weekLabel')} data-testid="day-seals">
          {(stats.last_7_days ?? []).map((d, i) => (
            <div key={d.date} className="flex flex-col items-center gap-0.5" data-date={d.date} data-kind={seals[i]}>
              <span className="text-[10px] text-[var(--color-mid-gray)]">{narrow.format(noonOf(d.date))}</span>
              <DaySeal kind={seals[i]} />
            </div>
          ))}
        </div>
      </header>

      <svg className="look-ink-only today-wave" viewBox="0 0 600 12" preserveAspectRatio="none" aria-hidden="true">
        <path d="M0 6 Q 25 0 50 6 T 100 6 T 150 6 T 200 6 T 250 6 T 300 6 T 350 6 T 400 6 T 450 6 T 500 6 T 550 6 T 600 6" fill="none" stroke="var(--color-line)" strokeWidth="1.5" />
      </svg>

      {quote && (
        <blockquote className="look-diary today-quote font-diary" data-testid="today-quote">
          {t('today.diary', {
            text: quote.text,
            date: new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' }).format(
              new Date(Date.UTC(quote.date[0], quote.date[1] - 1, quote.date[2])),
            ),
          })}
        </blockquote>
      )}

      <section className="paper-card paper-ruled today-card" data-testid="today-card">
        {rows.map((r, i) => {
          const app = apps.get(r.id);
          return (
            <div key={r.id} className={`entry-row today-row ${i < rows.length - SHORT_WINDOW_ROWS ? 'today-extra' : ''}`} data-entry-id={r.id}>
              <span className="today-time font-mono">{time.format(new Date(r.timestamp * 1000))}</span>
              <span className={`today-text ${isWebAddress(r.text) ? 'entry-url' : ''}`}>{r.text}</span>
              {app && <span className="look-ink-only today-app">{app}</span>}
            </div>
          );
        })}
        <div className="today-scratch">
          <div className="today-scratch-stack flex-1">
            <textarea
              rows={1}
              className="today-scratch-field"
              aria-label={t('today.scratchLabel')}
              value={scratch}
              onChange={(e) => setScratch(e.currentTarget.value)}
            />
            {!scratch && (
              <span className="today-scratch-hint" aria-hidden="true" data-testid="today-scratch-hint">
                {unheard ? (
                  t('today.unheard')
                ) : (
                  <Trans i18nKey="today.scratch" values={{ key: shortcutForPeople(binding) }} components={{ k: <kbd className="keycap" /> }} />
                )}
              </span>
            )}
          </div>
          <button
            type="button"
            className="button-link text-xs"
            onClick={() => window.dispatchEvent(new CustomEvent('tivok-open-section', { detail: 'general' }))}
          >
            {unheard ? t('today.unheardLink') : t('today.changeShortcut')}
          </button>
        </div>
        <p className="font-hand today-summary" data-testid="today-summary">
          {stats.today_words === 0 ? (
            t('today.summaryNone', { streak: streakText })
          ) : stats.speaking_wpm == null ? (
            <Trans i18nKey="today.summaryNoWpm" values={{ streak: streakText, words: stats.today_words, saved }} components={underline} />
          ) : (
            <Trans i18nKey="today.summary" values={{ streak: streakText, words: stats.today_words, wpm: stats.speaking_wpm, saved }} components={underline} />
          )}
        </p>
      </section>

      <div className="today-meters">
        {next ? (
          <Meter
            testId="milestone-meter"
            label={t('today.nextMilestone')}
            value={t('today.words', { count: next.target, formatted: number.format(next.target) })}
            percent={milestonePercent(next)}
            hint={t('today.toGo', { words: wordsToGo(next) })}
          />
        ) : (
          wordMeter('milestone-meter')
        )}
        {wordMeter('word-meter')}
      </div>

      <div className="today-note">
        <MascotPortrait head size={92} />
        <p className="tivok-note today-tip" aria-live="polite" data-testid="today-tip">
          {(({ key, values }) => t(key, values))(tipText(tipKey(stats.streak, now), chord))}
        </p>
      </div>
    </div>
  );
}
