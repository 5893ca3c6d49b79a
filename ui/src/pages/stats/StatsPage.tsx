import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { numberLocale } from '../../i18n/languages';
import { listen } from '../../lib/transport';
import { SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { MilestoneBadge } from './MilestoneBadge';
import { TypingTest } from './TypingTest';
import { badgeTiers, chartBars, timeSavedTitle, weekdayOf, type Achievement, type DayWords } from './statsRules';

export interface StatsView {
  total_words: number;
  total_dictations: number;
  today_words: number;
  week_words: number;
  speaking_wpm: number | null;
  typing_wpm: number | null;
  assumed_typing_wpm: number;
  time_saved_minutes: number;
  streak: { days: number; freeze_available: boolean; freeze_in_use: boolean; done_today: boolean };
  meter_words: number;
  meter_target: number;
  meter_percent: number;
  top_apps: { id: string; name: string; words: number }[];
  last_7_days: DayWords[];
  recap_enabled: boolean;
}

export function StatsPage() {
  const { t, i18n } = useTranslation();
  const [stats, setStats] = useState<StatsView | null>(null);
  const [milestones, setMilestones] = useState<Achievement[]>([]);
  const [notify, setNotify] = useState(true);
  const [testing, setTesting] = useState(false);
  const number = (n: number) => new Intl.NumberFormat(numberLocale(i18n.language)).format(n);

  const load = useCallback(async () => {
    try {
      setStats(await commands.getTivokStats());
      const list = await commands.getAchievements();
      if (Array.isArray(list)) setMilestones(list);
      setNotify((await commands.getMilestoneNotify()) !== false);
    } catch (e) {
      console.error('Failed to load stats:', e);
    }
  }, []);

  useEffect(() => {
    void load();
    const sub = listen('tivok-status-changed', () => void load());
    return () => void sub.then((un) => un());
  }, [load]);

  if (!stats) return <div className="page" data-page="stats" />;
  const tiers = badgeTiers(milestones);
  const saved = timeSavedTitle(stats.time_saved_minutes);
  const speed = (v: number | null) => (v == null ? t('stats.speed.none') : t('stats.speed.wpm', { value: v }));
  const streakText = [
    stats.streak.done_today ? t('stats.streak.doneToday') : t('stats.streak.atRisk'),
    stats.streak.freeze_in_use ? t('stats.streak.freezeUsed') : stats.streak.freeze_available ? t('stats.streak.freezeAvailable') : '',
  ].filter(Boolean).join(' ');
  const date = (s: number) => new Intl.DateTimeFormat(i18n.language).format(new Date(s * 1000));

  return (
    <div className="page" data-page="stats">
      <h2 className="page-title">{t('sidebar.stats')}</h2>
      <SettingsGroup title={t('stats.title')}>
        <div className="grid grid-cols-4 gap-2 p-3" data-testid="stats-tiles">
          {([['words', stats.total_words], ['dictations', stats.total_dictations], ['today', stats.today_words], ['week', stats.week_words]] as const).map(([k, v]) => (
            <div key={k} className="flex flex-col">
              <span className="text-xs text-[var(--color-mid-gray)]">{t(`stats.${k}`)}</span>
              <span className="font-display text-2xl">{number(v)}</span>
            </div>
          ))}
        </div>
        <p className="settings-row m-0 text-xs text-[var(--color-mid-gray)]">{t('stats.privacy')}</p>
      </SettingsGroup>

      <SettingsGroup title={t('milestones.title')}>
        <div className="grid grid-cols-3 gap-3 p-3 min-[640px]:grid-cols-4" data-testid="milestones">
          {milestones.map((m) => (
            <div key={m.id} className="flex flex-col items-center text-center" data-milestone={m.id} data-reached={m.unlocked_at != null}>
              <MilestoneBadge id={m.id} tier={tiers[m.id] ?? 1} reached={m.unlocked_at != null} fraction={m.target > 0 ? m.progress / m.target : 0} size={64} />
              <span className={`font-diary text-sm ${m.unlocked_at == null ? 'text-[var(--color-mid-gray)]' : ''}`}>{t(`milestones.items.${m.id}.title`, { defaultValue: m.id })}</span>
              <span className="text-xs text-[var(--color-mid-gray)]">
                {m.unlocked_at != null ? t('milestones.unlocked', { date: date(m.unlocked_at) }) : t('milestones.progress', { progress: m.progress, target: m.target })}
              </span>
            </div>
          ))}
        </div>
        <SettingRow title={t('milestones.notify.label')} description={t('milestones.notify.description')} inlineDescription>
          <Toggle
            label={t('milestones.notify.label')}
            checked={notify}
            onChange={(v) => {
              setNotify(v);
              commands.setMilestoneNotify(v).catch((e: unknown) => console.error('Failed to store the milestone notification choice:', e));
            }}
          />
        </SettingRow>
      </SettingsGroup>

      <SettingsGroup title={t('stats.saved.title')}>
        <SettingRow title={t(saved.key, { count: saved.count })} description={t('stats.saved.hint')} inlineDescription testId="time-saved" />
        <SettingRow
          title={t('stats.speed.title')}
          description={stats.typing_wpm == null ? t('stats.speed.assumed', { value: stats.assumed_typing_wpm }) : undefined}
          inlineDescription
        >
          <div className="flex flex-col text-end text-sm" data-testid="speeds">
            <span>{t('stats.speed.speaking')}: {speed(stats.speaking_wpm)}</span>
            <span>{t('stats.speed.typing')}: {speed(stats.typing_wpm)}</span>
          </div>
        </SettingRow>
        <div className="settings-row">
          {testing ? (
            <TypingTest
              onResult={async (wpm) => {
                try {
                  setStats(await commands.saveTypingWpm(wpm));
                  setTesting(false);
                } catch (e) {
                  console.error('Failed to save the typing speed:', e);
                }
              }}
            />
          ) : (
            <button type="button" className="button-secondary" onClick={() => setTesting(true)}>
              {stats.typing_wpm == null ? t('stats.typingTest.title') : t('stats.typingTest.retake')}
            </button>
          )}
        </div>
      </SettingsGroup>

      <SettingsGroup title={t('stats.streak.title')}>
        <SettingRow title={t('stats.streak.days', { count: stats.streak.days })} description={streakText} inlineDescription />
        <div className="paper-card m-3 p-3">
          <div className="flex h-24 items-end gap-2" data-testid="streak-chart">
            {chartBars(stats.last_7_days).map((b) => (
              <div
                key={b.date}
                className="flex-1 rounded-t"
                title={`${b.date}: ${number(b.words)}`}
                data-top={b.top}
                style={{ height: `${b.height}%`, background: b.top ? 'var(--color-coral)' : 'color-mix(in srgb, var(--color-logo-primary) 60%, transparent)' }}
              />
            ))}
          </div>
          <div className="flex gap-2 font-hand text-xs">
            {stats.last_7_days.map((d) => (
              <span key={d.date} className="flex-1 text-center">{weekdayOf(d.date, i18n.language)}</span>
            ))}
          </div>
        </div>
      </SettingsGroup>

      <SettingsGroup title={t('stats.meter.title')}>
        <div className="flex flex-col gap-1 p-3">
          <div className="progress-bar h-3"><span style={{ width: `${Math.max(0.5, stats.meter_percent)}%` }} /></div>
          <span className="text-sm">{t('stats.meter.words', { words: stats.meter_words, target: stats.meter_target })}</span>
          <span className="text-xs text-[var(--color-mid-gray)]">{t('stats.meter.description', { percent: stats.meter_percent.toFixed(1) })}</span>
        </div>
      </SettingsGroup>

      <SettingsGroup title={t('stats.apps.title')}>
        {stats.top_apps.length === 0 ? (
          <p className="empty-text m-0 font-hand" data-testid="top-apps-empty">{t('stats.apps.empty')}</p>
        ) : (
          stats.top_apps.slice(0, 5).map((a) => (
            <SettingRow key={a.id} title={a.name} description={t('stats.apps.words')} inlineDescription>
              <span className="font-mono">{number(a.words)}</span>
            </SettingRow>
          ))
        )}
      </SettingsGroup>

      <SettingsGroup title={t('stats.recap.label')}>
        <SettingRow title={t('stats.recap.label')} description={t('stats.recap.description')} inlineDescription>
          <Toggle
            label={t('stats.recap.label')}
            checked={stats.recap_enabled}
            onChange={async (v) => {
              try {
                await commands.setRecapEnabled(v);
              } catch (e) {
                console.error('Failed to store the recap choice:', e);
              }
              await load();
            }}
          />
        </SettingRow>
      </SettingsGroup>
    </div>
  );
}
