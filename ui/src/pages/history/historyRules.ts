// What the History page works out: an entry's display text, the shown list under paging,
// searches and backend events, and the player's times.

export interface HistoryEntry {
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title?: string;
  transcription_text: string;
  post_processed_text: string | null;
  post_process_prompt?: string | null;
  post_process_requested?: boolean;
}

export interface PaginatedHistory {
  entries: HistoryEntry[];
  has_more: boolean;
}

export type HistoryUpdatePayload =
  | { action: 'added'; entry: HistoryEntry }
  | { action: 'updated'; entry: HistoryEntry }
  | { action: 'deleted'; id: number }
  | { action: 'toggled'; id: number };

export const PAGE_SIZE = 30;
export const SEARCH_DELAY_MS = 200;

// The post-processed text whenever there is one, even an empty one.
export const displayText = (e: HistoryEntry) => (e.post_processed_text != null ? e.post_processed_text : e.transcription_text ?? '');
export const hasText = (e: HistoryEntry) => displayText(e).trim() !== '';

// The shown list. Every request that replaces the list (a first page or a search) takes the
// next request number; only the answer to the newest one is applied, and a next page is
// appended only when no such request started after it.
export interface ListState {
  entries: HistoryEntry[];
  hasMore: boolean;
  loading: boolean;
  latest: number;
  running: number;
}

export const initialList: ListState = { entries: [], hasMore: true, loading: true, latest: 0, running: 0 };

export type ListAction =
  | { type: 'replaceStarted'; request: number }
  | { type: 'replaced'; request: number; page: PaginatedHistory | null; search: boolean }
  | { type: 'nextStarted' }
  | { type: 'nextEnded'; base: number; page: PaginatedHistory | null }
  | { type: 'event'; payload: HistoryUpdatePayload }
  | { type: 'toggle'; id: number }
  | { type: 'remove'; id: number };

const isPage = (p: unknown): p is PaginatedHistory =>
  !!p && typeof p === 'object' && Array.isArray((p as PaginatedHistory).entries);

export function listReducer(state: ListState, action: ListAction): ListState {
  switch (action.type) {
    case 'replaceStarted':
      return { ...state, latest: action.request, loading: true, running: state.running + 1 };
    case 'replaced': {
      const running = Math.max(0, state.running - 1);
      if (action.request !== state.latest) return { ...state, running };
      if (!isPage(action.page)) return { ...state, running, loading: false };
      return {
        ...state,
        running,
        loading: false,
        entries: action.page.entries,
        hasMore: action.search ? false : action.page.has_more === true,
      };
    }
    case 'nextStarted':
      return { ...state, running: state.running + 1 };
    case 'nextEnded': {
      const running = Math.max(0, state.running - 1);
      if (action.base !== state.latest || !isPage(action.page)) return { ...state, running };
      const known = new Set(state.entries.map((e) => e.id));
      const fresh = action.page.entries.filter((e) => !known.has(e.id));
      return { ...state, running, entries: [...state.entries, ...fresh], hasMore: action.page.has_more === true };
    }
    case 'event': {
      const p = action.payload;
      if (p.action === 'added' && p.entry) return { ...state, entries: [p.entry, ...state.entries.filter((e) => e.id !== p.entry.id)] };
      if (p.action === 'updated' && p.entry) return { ...state, entries: state.entries.map((e) => (e.id === p.entry.id ? p.entry : e)) };
      return state;
    }
    case 'toggle':
      return { ...state, entries: state.entries.map((e) => (e.id === action.id ? { ...e, saved: !e.saved } : e)) };
    case 'remove':
      return { ...state, entries: state.entries.filter((e) => e.id !== action.id) };
  }
}

// A next page may start only while nothing is loading or running and more entries exist.
export const mayLoadNext = (s: ListState) => !s.loading && s.running === 0 && s.hasMore && s.entries.length > 0;

export function clock(seconds: number) {
  if (!Number.isFinite(seconds)) return '0:00';
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The filled part of the seek bar, in percent.
export function seekFill(elapsed: number, duration: number) {
  if (!(duration > 0)) return 0;
  if (duration - elapsed < 0.1) return 100;
  return Math.min(100, Math.max(0, (elapsed / duration) * 100));
}

// A formatter is costly to make: one per language serves every row.
const entryDateFormats = new Map<string, Intl.DateTimeFormat>();

export function entryDate(timestamp: unknown, language: string) {
  if (typeof timestamp !== 'number' || !Number.isFinite(timestamp)) return String(timestamp);
  let format = entryDateFormats.get(language);
  if (!format) {
    // A 24-hour clock, as Today shows the same dictations.
    format = new Intl.DateTimeFormat(language, { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    entryDateFormats.set(language, format);
  }
  return format.format(new Date(timestamp * 1000));
}

// One recording of the page plays at a time: a player that starts pauses the one before.
export interface Playable {
  pause(): void;
}

export class PlaybackCoordinator {
  private current: Playable | null = null;

  started(player: Playable) {
    if (this.current && this.current !== player) this.current.pause();
    this.current = player;
  }

  stopped(player: Playable) {
    if (this.current === player) this.current = null;
  }

  get playing() {
    return this.current;
  }
}
