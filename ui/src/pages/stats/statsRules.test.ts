import { describe, expect, it } from 'vitest';
import { badgeTiers, chartBars, MILESTONE_IDS, timeSavedTitle, typingVerdict, type Achievement } from './statsRules';

const TARGETS = [1, 1000, 10000, 50000, 100000, 250000, 625000, 1250000, 7, 30, 100, 60, 600, 2400];
const all: Achievement[] = MILESTONE_IDS.map((id, i) => ({
  id, kind: id.startsWith('streak') ? 'streak' : id.startsWith('saved') ? 'saved' : 'words', target: TARGETS[i], progress: 0, unlocked_at: null,
}));

describe('badgeTiers', () => {
  it('gives words 1,1,2,2,3,3,4,4 and streak and saved 1,3,4', () => {
    const tiers = badgeTiers(all);
    expect(MILESTONE_IDS.map((id) => tiers[id])).toEqual([1, 1, 2, 2, 3, 3, 4, 4, 1, 3, 4, 1, 3, 4]);
  });

  it('sorts by target, not list order, and a lone milestone is tier 1', () => {
    const shuffled = [all[10], all[8], all[9], all[0]];
    expect(badgeTiers(shuffled)).toEqual({ streak_100: 4, streak_7: 1, streak_30: 3, first_entry: 1 });
  });
});

describe('timeSavedTitle', () => {
  it.each([[0, 'stats.saved.value', 0], [119, 'stats.saved.value', 119], [120, 'stats.saved.hours', 2], [150, 'stats.saved.hours', 2.5], [200, 'stats.saved.hours', 3.3]])(
    '%s minutes', (m, key, count) => {
      expect(timeSavedTitle(m)).toEqual({ key, count });
    });
});

describe('chartBars', () => {
  it('scales to the busiest day; the busiest days are marked; empty weeks sit at 4 %', () => {
    const bars = chartBars([{ date: 'a', words: 0 }, { date: 'b', words: 50 }, { date: 'c', words: 200 }, { date: 'd', words: 200 }, { date: 'e', words: 1 }]);
    expect(bars.map((b) => [b.height, b.top])).toEqual([[4, false], [25, false], [100, true], [100, true], [4, false]]);
    expect(chartBars(Array.from({ length: 7 }, (_, i) => ({ date: String(i), words: 0 }))).every((b) => b.height === 4 && !b.top)).toBe(true);
  });
});

describe('typingVerdict', () => {
  const passage = 'x'.repeat(100);
  it.each<[string, string, number, unknown]>([
    ['still short', 'x'.repeat(99), 30, { kind: 'waiting' }],
    ['a fair attempt', passage, 30, { kind: 'speed', wpm: 40 }],
    ['under 8 s', passage, 7.9, { kind: 'rejected' }],
    ['faster than 200 wpm', 'x'.repeat(100), 5.9, { kind: 'rejected' }],
    ['slower than 5 wpm', 'y'.repeat(90) + 'x'.repeat(10), 30, { kind: 'rejected' }],
    ['extra characters do not count', passage + 'xxxxx', 30, { kind: 'speed', wpm: 40 }],
    ['half wrong', 'y'.repeat(50) + 'x'.repeat(50), 30, { kind: 'speed', wpm: 20 }],
  ])('%s', (_n, typed, seconds, verdict) => {
    expect(typingVerdict(passage, typed, seconds)).toEqual(verdict);
  });

  it('counts characters, not bytes: a short passage gives few words', () => {
    expect(typingVerdict('敏捷的棕色狐狸跳过了懒狗', '敏捷的棕色狐狸跳过了懒狗', 10)).toEqual({ kind: 'speed', wpm: 14 });
    expect(typingVerdict('敏捷的棕色狐狸跳过了懒狗'.repeat(10), '敏捷的棕色狐狸跳过了懒狗'.repeat(10), 30)).toEqual({ kind: 'speed', wpm: 48 });
  });
});
