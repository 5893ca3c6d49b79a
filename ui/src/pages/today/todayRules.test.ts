import { afterEach, describe, expect, it } from 'vitest';
import type { HistoryEntry } from '../history/historyRules';
import { QUOTES } from './quotes';
import {
  isWebAddress, localDayKey, meterWidth, nextWordMilestone, noonOf, quoteKey, sealKinds, tipKey, tipText, todaysDictations,
  type Milestone, type Streak,
} from './todayRules';

// The time zone is switched per test; Node applies a new TZ at once.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
const zone = env.TZ;
afterEach(() => {
  env.TZ = zone;
});

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);
const entry = (id: number, when: Date, text: string, post: string | null = null): HistoryEntry => ({
  id, file_name: '', timestamp: Math.floor(when.getTime() / 1000), saved: false, transcription_text: text, post_processed_text: post,
});

describe("today's dictations", () => {
  it('keeps today with text, cleaned to one line, oldest first, the newest nine', () => {
    const now = at(2026, 12, 15, 20);
    const entries = [
      ...Array.from({ length: 11 }, (_, i) => entry(100 - i, at(2026, 12, 15, 18 - i), `  note\n number   ${11 - i} `)),
      entry(50, at(2026, 12, 14, 23, 59), 'yesterday'),
      entry(49, at(2026, 12, 15, 7), 'raw', ''),
      entry(48, at(2026, 12, 15, 7), 'raw', '   '),
    ];
    const rows = todaysDictations(entries, now);
    expect(rows.map((r) => r.text)).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11].map((n) => `note number ${n}`));
    expect(rows.map((r) => r.id)).toEqual([92, 93, 94, 95, 96, 97, 98, 99, 100]);
  });

  it('a dictation after local midnight is today while the tip of the day is still the previous UTC day', () => {
    env.TZ = 'Pacific/Auckland';
    // 00:30 on 16 December in Auckland is 11:30 on 15 December UTC.
    const now = new Date(Date.UTC(2026, 11, 15, 11, 30));
    expect(localDayKey(now)).toBe('2026-12-16');
    const rows = todaysDictations([entry(1, new Date(Date.UTC(2026, 11, 15, 11, 15)), 'after midnight')], now);
    expect(rows.map((r) => r.text)).toEqual(['after midnight']);
    const sameUtcDay = new Date(Date.UTC(2026, 11, 15, 1, 0));
    expect(tipKey({ days: 0, freeze_in_use: false, done_today: false }, now)).toBe(tipKey({ days: 0, freeze_in_use: false, done_today: false }, sameUtcDay));
  });

  it.each([
    ['tivok.app', true], ['https://Tivok.app/help?x=1', true], ['HTTP://a-b_c.d.e/', true], ['www.example.com/path/to', true],
    ['tivok', false], ['see tivok.app', false], ['tivok.app/ with space', false], ['ftp://tivok.app', false], ['tivok..app', false],
  ])('%j is a web address: %s', (text, yes) => expect(isWebAddress(text)).toBe(yes));
});

describe('day seals', () => {
  const days = (words: number[]) => words.map((w, i) => ({ date: `2026-12-${String(9 + i).padStart(2, '0')}`, words: w }));
  const today = '2026-12-15';
  it.each([
    ['a written today is kept', [1, 1, 1, 1, 1, 1, 5], false, ['kept', 'kept', 'kept', 'kept', 'kept', 'kept', 'kept']],
    ['an empty today', [1, 0, 1, 1, 1, 1, 0], false, ['kept', 'missed', 'kept', 'kept', 'kept', 'kept', 'today']],
    ['a freeze on yesterday', [0, 1, 1, 1, 1, 0, 0], true, ['missed', 'kept', 'kept', 'kept', 'kept', 'freeze', 'today']],
    ['a freeze earlier with every later day written', [1, 1, 0, 1, 1, 1, 0], true, ['kept', 'kept', 'freeze', 'kept', 'kept', 'kept', 'today']],
    ['an empty day before another gap is missed', [1, 0, 1, 0, 1, 1, 3], true, ['kept', 'missed', 'kept', 'freeze', 'kept', 'kept', 'kept']],
  ] as const)('%s', (_name, words, freeze, kinds) => {
    expect(sealKinds(days([...words]), { freeze_in_use: freeze }, today)).toEqual(kinds);
  });

  it('reads a day key at local noon, so its weekday does not slip', () => {
    env.TZ = 'Pacific/Kiritimati';
    expect(noonOf('2026-12-15').getDay()).toBe(2);
    env.TZ = 'Pacific/Pago_Pago';
    expect(noonOf('2026-12-15').getDay()).toBe(2);
  });
});

describe('tip', () => {
  const streak = (over: Partial<Streak>): Streak => ({ days: 3, freeze_in_use: false, done_today: false, ...over });
  it.each([
    ['bedtime after a done day', streak({ done_today: true }), at(2026, 12, 15, 22), 'today.tip.bed'],
    ['a streak at risk in the evening', streak({}), at(2026, 12, 15, 18), 'today.tip.atRisk'],
    ['no streak to lose', streak({ days: 0 }), at(2026, 12, 15, 23), null],
    ['done but before bedtime', streak({ done_today: true }), at(2026, 12, 15, 21), null],
    ['at risk but early', streak({}), at(2026, 12, 15, 17), null],
  ])('%s', (_name, s, now, key) => {
    const tip = tipKey(s, now);
    if (key) expect(tip).toBe(key);
    else expect(['today.tip.fn', 'today.tip.handsfree', 'today.tip.dictionary', 'today.tip.edit']).toContain(tip);
  });

  it('cycles the four tips by whole UTC days since 1970', () => {
    env.TZ = 'UTC';
    const s = streak({ days: 0 });
    const day = (n: number) => new Date(n * 86_400_000 + 3_600_000);
    expect([0, 1, 2, 3, 4].map((n) => tipKey(s, day(n)))).toEqual(['fn', 'handsfree', 'dictionary', 'edit', 'fn'].map((t) => `today.tip.${t}`));
    expect(tipKey(s, day(20_438))).toBe('today.tip.dictionary');
  });

  it('a tip names the chord of its own binding, and gives way when that binding has none', () => {
    const chords: Record<string, string> = { transcribe: 'Ctrl + Alt + Space', handsfree: '', command: 'Ctrl + Shift + Space' };
    const chord = (id: string) => chords[id] ?? '';
    expect(tipText('today.tip.fn', chord)).toEqual({ key: 'today.tip.fn', values: { key: 'Ctrl + Alt + Space' } });
    expect(tipText('today.tip.edit', chord)).toEqual({ key: 'today.tip.edit', values: { key: 'Ctrl + Shift + Space' } });
    expect(tipText('today.tip.handsfree', chord)).toEqual({ key: 'today.tip.dictionary', values: {} });
    expect(tipText('today.tip.bed', chord)).toEqual({ key: 'today.tip.bed', values: {} });
  });
});

describe('milestones and meters', () => {
  const m = (id: string, kind: string, target: number, unlocked: boolean): Milestone => ({ id, kind, target, progress: 0, unlocked_at: unlocked ? 1 : null });
  it('the next word milestone is the smallest target not yet reached', () => {
    const list = [m('words_10k', 'words', 10_000, false), m('streak_7', 'streak', 7, false), m('words_1k', 'words', 1000, false), m('first_entry', 'words', 1, true)];
    expect(nextWordMilestone(list)?.id).toBe('words_1k');
    expect(nextWordMilestone([m('words_1k', 'words', 1000, true), m('streak_7', 'streak', 7, false)])).toBeNull();
  });

  it.each([[0, 2], [1.5, 2], [40, 40], [100, 100], [250, 100], [NaN, 2]])('a %s %% meter is %s %% wide', (p, w) => expect(meterWidth(p)).toBe(w));
});

describe('quote table', () => {
  const leapDays = Array.from({ length: 366 }, (_, i) => quoteKey(new Date(2024, 0, 1 + i, 12)));
  it('has an entry for every day of a leap year, each a diary sentence of 59 to 200 characters', () => {
    expect(Object.keys(QUOTES).sort()).toEqual([...leapDays].sort());
    for (const q of Object.values(QUOTES)) {
      expect(q.text.length).toBeGreaterThanOrEqual(59);
      expect(q.text.length).toBeLessThanOrEqual(200);
    }
  });

  it('29 February has its own entry; a key holding a neighbour shows that neighbour its own date', () => {
    expect(QUOTES['02-29'].date).toEqual([2024, 2, 29]);
    const borrowed = leapDays.filter((k) => {
      const [, m, d] = QUOTES[k].date;
      return quoteKey(new Date(2024, m - 1, d, 12)) !== k;
    });
    expect(borrowed.length).toBeGreaterThan(0);
    for (const k of borrowed) {
      const [y, m, d] = QUOTES[k].date;
      const own = quoteKey(new Date(y, m - 1, d, 12));
      expect(QUOTES[own]).toBe(QUOTES[k]);
      expect(Math.abs(new Date(2024, m - 1, d).getTime() - noonOf(`2024-${k}`).getTime())).toBeLessThan(8 * 86_400_000);
    }
  });
});
