// What the Today page works out: today's dictations, the day seals, the tip, the next word
// milestone and the meters.
import { displayText, type HistoryEntry } from '../history/historyRules';

export interface DayWords {
  date: string;
  words: number;
}

export interface Streak {
  days: number;
  freeze_available?: boolean;
  freeze_in_use: boolean;
  done_today: boolean;
}

export interface Milestone {
  id: string;
  kind: string;
  target: number;
  progress: number;
  unlocked_at: number | null;
}

export const TODAY_LIMIT = 40;
export const SHOWN_TODAY = 9;
export const SHORT_WINDOW_ROWS = 5;

const pad = (n: number) => String(n).padStart(2, '0');

export const localDayKey = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// A day key read at local noon, so that a weekday never slips to the day before.
export function noonOf(key: string) {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y, (m ?? 1) - 1, d ?? 1, 12);
}

export const oneLine = (text: string) => text.replace(/\s+/g, ' ').trim();

export interface TodayRow {
  id: number;
  timestamp: number;
  text: string;
}

// Today's entries with text, oldest first, the newest nine.
export function todaysDictations(entries: HistoryEntry[], now: Date): TodayRow[] {
  const today = localDayKey(now);
  return entries
    .filter((e) => typeof e.timestamp === 'number' && localDayKey(new Date(e.timestamp * 1000)) === today)
    .map((e) => ({ id: e.id, timestamp: e.timestamp, text: oneLine(displayText(e)) }))
    .filter((r) => r.text !== '')
    .sort((a, b) => a.timestamp - b.timestamp || a.id - b.id)
    .slice(-SHOWN_TODAY);
}

const WEB_ADDRESS = /^(https?:\/\/)?[\p{L}\p{N}_-]+(\.[\p{L}\p{N}_-]+)+(\/\S*)?$/iu;
export const isWebAddress = (text: string) => WEB_ADDRESS.test(text);

export type SealKind = 'kept' | 'freeze' | 'today' | 'missed';

export function sealKinds(days: DayWords[], streak: Pick<Streak, 'freeze_in_use'>, todayKey: string): SealKind[] {
  const last = days.length - 1;
  return days.map((day, i) => {
    if (day.date === todayKey) return day.words > 0 ? 'kept' : 'today';
    if (day.words > 0) return 'kept';
    if (!streak.freeze_in_use) return 'missed';
    const laterAllWritten = days.slice(i + 1, last).every((d) => d.words > 0);
    return i === last - 1 || laterAllWritten ? 'freeze' : 'missed';
  });
}

export const TIP_IDS = ['fn', 'handsfree', 'dictionary', 'edit'] as const;

// The binding whose chord a tip names; a tip without its chord gives way to the dictionary tip.
const TIP_BINDINGS: Record<string, string> = { 'today.tip.fn': 'transcribe', 'today.tip.handsfree': 'handsfree', 'today.tip.edit': 'command' };

export function tipText(key: string, chord: (binding: string) => string): { key: string; values: { key?: string } } {
  const binding = TIP_BINDINGS[key];
  if (!binding) return { key, values: {} };
  const named = chord(binding);
  return named ? { key, values: { key: named } } : { key: 'today.tip.dictionary', values: {} };
}

// The tip key for the clock `now`: bedtime and streak-at-risk notes first, else the tip of the
// UTC day.
export function tipKey(streak: Streak, now: Date): string {
  const hour = now.getHours();
  if (hour >= 22 && streak.done_today) return 'today.tip.bed';
  if (!streak.done_today && streak.days > 0 && hour >= 18) return 'today.tip.atRisk';
  const day = Math.floor(now.getTime() / 86_400_000);
  return `today.tip.${TIP_IDS[((day % TIP_IDS.length) + TIP_IDS.length) % TIP_IDS.length]}`;
}

export function nextWordMilestone(list: Milestone[]): Milestone | null {
  let best: Milestone | null = null;
  for (const m of list) if (m.kind === 'words' && m.unlocked_at == null && (!best || m.target < best.target)) best = m;
  return best;
}

// A meter's bar: the percentage, clamped to 2..100 so that an empty meter still shows a sliver.
export const meterWidth = (percent: number) => Math.min(100, Math.max(2, Number.isFinite(percent) ? percent : 0));

export const milestonePercent = (m: Milestone) => (m.target > 0 ? (m.progress / m.target) * 100 : 0);
export const wordsToGo = (m: Milestone) => Math.max(0, m.target - m.progress);

// The daily quote's key: the local calendar day as month-day.
export const quoteKey = (d: Date) => `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
