import { describe, expect, it } from 'vitest';
import {
  clock, displayText, entryDate, hasText, initialList, listReducer, mayLoadNext, PlaybackCoordinator, seekFill,
  type HistoryEntry, type ListAction, type ListState,
} from './historyRules';

const entry = (id: number, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id, file_name: `tivok-${id}.wav`, timestamp: 1_765_800_000 + id, saved: false, transcription_text: `text ${id}`, post_processed_text: null, ...over,
});
const page = (ids: number[], has_more: boolean) => ({ entries: ids.map((id) => entry(id)), has_more });
const run = (actions: ListAction[], from: ListState = initialList) => actions.reduce(listReducer, from);
const ids = (s: ListState) => s.entries.map((e) => e.id);

describe('row values', () => {
  it.each([
    [{ post_processed_text: null, transcription_text: 'raw' }, 'raw', true],
    [{ post_processed_text: 'polished', transcription_text: 'raw' }, 'polished', true],
    [{ post_processed_text: '', transcription_text: 'raw' }, '', false],
    [{ post_processed_text: null, transcription_text: '  \n ' }, '  \n ', false],
  ])('%j shows %j (has text: %s)', (over, shown, withText) => {
    expect(displayText(entry(1, over))).toBe(shown);
    expect(hasText(entry(1, over))).toBe(withText);
  });

  it.each([
    [0, '0:00'], [9.99, '0:09'], [61, '1:01'], [3600, '60:00'], [NaN, '0:00'], [Infinity, '0:00'],
  ])('clock(%s) is %s', (t, shown) => expect(clock(t)).toBe(shown));

  it.each([
    [5, 0, 0], [5, -1, 0], [5, NaN, 0], [0, 10, 0], [2.5, 10, 25], [9.95, 10, 100], [12, 10, 100], [-1, 10, 0],
  ])('the seek bar at %s of %s is %s %% filled', (elapsed, duration, fill) => expect(seekFill(elapsed, duration)).toBe(fill));

  it('writes the date in the interface language and leaves a non-number as it is', () => {
    const when = Date.UTC(2026, 11, 15, 9, 5) / 1000;
    const expected = new Intl.DateTimeFormat('de', { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(when * 1000));
    expect(entryDate(when, 'de')).toBe(expected);
    expect(entryDate(when, 'de')).toMatch(/Dezember 2026/);
    expect(entryDate('yesterday', 'en')).toBe('yesterday');
    // Evening entries on a 24-hour clock in English too, as on Today.
    const evening = new Date(2026, 11, 15, 21, 5).getTime() / 1000;
    expect(entryDate(evening, 'en')).toMatch(/21:05/);
    expect(entryDate(evening, 'en')).not.toMatch(/PM|AM/);
  });
});

describe('paging merge', () => {
  it('a first page replaces the list; a next page appends and takes has_more from its answer', () => {
    const s = run([
      { type: 'replaceStarted', request: 1 },
      { type: 'replaced', request: 1, page: page([30, 29, 28], true), search: false },
    ]);
    expect(s).toMatchObject({ loading: false, hasMore: true, running: 0 });
    expect(mayLoadNext(s)).toBe(true);
    const next = run([{ type: 'nextStarted' }], s);
    expect(mayLoadNext(next)).toBe(false);
    const done = run([{ type: 'nextEnded', base: 1, page: page([27, 26], false) }], next);
    expect(ids(done)).toEqual([30, 29, 28, 27, 26]);
    expect(done.hasMore).toBe(false);
    expect(mayLoadNext(done)).toBe(false);
  });

  it('a search answer replaces the list and is never extended', () => {
    const s = run([
      { type: 'replaceStarted', request: 1 },
      { type: 'replaced', request: 1, page: page([3, 2, 1], true), search: false },
      { type: 'replaceStarted', request: 2 },
      { type: 'replaced', request: 2, page: page([2], true), search: true },
    ]);
    expect(ids(s)).toEqual([2]);
    expect(s.hasMore).toBe(false);
    expect(mayLoadNext(s)).toBe(false);
  });

  it('a stale answer never replaces a newer one, in either order of arrival', () => {
    const started = run([{ type: 'replaceStarted', request: 1 }, { type: 'replaceStarted', request: 2 }]);
    const newerFirst = run([
      { type: 'replaced', request: 2, page: page([7], false), search: true },
      { type: 'replaced', request: 1, page: page([9, 8], false), search: true },
    ], started);
    expect(ids(newerFirst)).toEqual([7]);
    const olderFirst = run([{ type: 'replaced', request: 1, page: page([9, 8], false), search: true }], started);
    // The older answer is dropped and the list still waits for the newer one.
    expect(olderFirst).toMatchObject({ loading: true, entries: [] });
    expect(ids(run([{ type: 'replaced', request: 2, page: page([7], false), search: true }], olderFirst))).toEqual([7]);
  });

  it('a next page that started before a newer first page or search is dropped', () => {
    const s = run([
      { type: 'replaceStarted', request: 1 },
      { type: 'replaced', request: 1, page: page([5, 4], true), search: false },
      { type: 'nextStarted' },
      { type: 'replaceStarted', request: 2 },
      { type: 'replaced', request: 2, page: page([4], false), search: true },
      { type: 'nextEnded', base: 1, page: page([3, 2], false) },
    ]);
    expect(ids(s)).toEqual([4]);
    expect(s.running).toBe(0);
  });

  it('a failed answer keeps the list and ends the loading', () => {
    const s = run([
      { type: 'replaceStarted', request: 1 },
      { type: 'replaced', request: 1, page: page([2, 1], true), search: false },
      { type: 'replaceStarted', request: 2 },
      { type: 'replaced', request: 2, page: null, search: true },
    ]);
    expect(ids(s)).toEqual([2, 1]);
    expect(s.loading).toBe(false);
  });

  it('events: added goes on top (also over a search result), updated replaces by id, deleted and toggled are left alone', () => {
    const base = run([{ type: 'replaceStarted', request: 1 }, { type: 'replaced', request: 1, page: page([2, 1], false), search: true }]);
    const s = run([
      { type: 'event', payload: { action: 'added', entry: entry(9, { transcription_text: 'does not match' }) } },
      { type: 'event', payload: { action: 'updated', entry: entry(1, { transcription_text: 'new text' }) } },
      { type: 'event', payload: { action: 'updated', entry: entry(42) } },
      { type: 'event', payload: { action: 'deleted', id: 2 } },
      { type: 'event', payload: { action: 'toggled', id: 2 } },
    ], base);
    expect(ids(s)).toEqual([9, 2, 1]);
    expect(s.entries[2].transcription_text).toBe('new text');
    expect(s.entries[1].saved).toBe(false);
    // The same entry added twice is listed once.
    expect(ids(run([{ type: 'event', payload: { action: 'added', entry: entry(9) } }], s))).toEqual([9, 2, 1]);
  });

  it('keep flips at once and flips back on repair; delete removes at once', () => {
    const base = run([{ type: 'replaceStarted', request: 1 }, { type: 'replaced', request: 1, page: page([2, 1], false), search: false }]);
    const kept = run([{ type: 'toggle', id: 1 }], base);
    expect(kept.entries[1].saved).toBe(true);
    expect(run([{ type: 'toggle', id: 1 }], kept).entries[1].saved).toBe(false);
    expect(ids(run([{ type: 'remove', id: 2 }], base))).toEqual([1]);
  });
});

describe('playback coordinator', () => {
  it('a player that starts pauses the one before; a stopped player is forgotten', () => {
    const paused: string[] = [];
    const player = (name: string) => ({ pause: () => paused.push(name) });
    const c = new PlaybackCoordinator();
    const a = player('a');
    const b = player('b');
    c.started(a);
    c.started(a);
    expect(paused).toEqual([]);
    c.started(b);
    expect(paused).toEqual(['a']);
    c.stopped(a);
    expect(c.playing).toBe(b);
    c.stopped(b);
    c.started(a);
    expect(paused).toEqual(['a']);
  });
});
