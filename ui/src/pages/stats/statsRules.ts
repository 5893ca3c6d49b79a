// What the Stats page works out: badge tiers, the time-saved title, the chart bars and the
// typing test's verdict.
export interface Achievement {
  id: string;
  kind: 'words' | 'streak' | 'saved';
  target: number;
  progress: number;
  unlocked_at: number | null;
}

export const MILESTONE_IDS = [
  'first_entry', 'words_1k', 'words_10k', 'words_50k', 'words_100k', 'words_250k', 'words_625k', 'words_tivok',
  'streak_7', 'streak_30', 'streak_100', 'saved_1h', 'saved_10h', 'saved_40h',
] as const;

const groupOf = (id: string) => (id.startsWith('streak') ? 'streak' : id.startsWith('saved') ? 'saved' : 'words');

// Within each group, by target: 1 for a lone milestone, else 1 + 3i/(n-1) rounded half up.
export function badgeTiers(list: Achievement[]): Record<string, number> {
  const groups = new Map<string, Achievement[]>();
  for (const a of list) groups.set(groupOf(a.id), [...(groups.get(groupOf(a.id)) ?? []), a]);
  const tiers: Record<string, number> = {};
  for (const members of groups.values()) {
    const sorted = [...members].sort((a, b) => a.target - b.target);
    const n = sorted.length;
    sorted.forEach((a, i) => {
      tiers[a.id] = n < 2 ? 1 : Math.floor(1 + (3 * i) / (n - 1) + 0.5);
    });
  }
  return tiers;
}

export function timeSavedTitle(minutes: number): { key: string; count: number } {
  if (minutes < 120) return { key: 'stats.saved.value', count: minutes };
  return { key: 'stats.saved.hours', count: Math.round((minutes / 60) * 10) / 10 };
}

export interface DayWords {
  date: string;
  words: number;
}

export function chartBars(days: DayWords[]): { date: string; words: number; height: number; top: boolean }[] {
  const k = Math.max(1, ...days.map((d) => d.words));
  return days.map((d) => ({
    date: d.date,
    words: d.words,
    height: Math.max(4, (d.words / k) * 100),
    top: d.words > 0 && d.words === k,
  }));
}

export type TypingVerdict = { kind: 'waiting' } | { kind: 'rejected' } | { kind: 'speed'; wpm: number };

// Called when the typed text reaches the passage's length; `seconds` since the first keystroke.
export function typingVerdict(passage: string, typed: string, seconds: number): TypingVerdict {
  const want = [...passage];
  const got = [...typed];
  if (got.length < want.length) return { kind: 'waiting' };
  let correct = 0;
  for (let p = 0; p < want.length; p++) if (got[p] === want[p]) correct++;
  const wpm = Math.round(correct / 5 / (seconds / 60));
  if (seconds < 8 || wpm > 200 || wpm < 5) return { kind: 'rejected' };
  return { kind: 'speed', wpm };
}

// The weekday letter of a day key, read at local noon.
export function weekdayOf(date: string, locale: string): string {
  const [y, m, d] = date.split('-').map(Number);
  const noon = new Date(y, (m ?? 1) - 1, d ?? 1, 12);
  try {
    return new Intl.DateTimeFormat(locale, { weekday: 'narrow' }).format(noon);
  } catch {
    return '';
  }
}
