// The History page's list: first page, next pages at the sentinel, the debounced search and
// the backend's updates, with keep and delete applied at once and repaired on failure.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { commands } from '../../lib/commands';
import { listen } from '../../lib/transport';
import {
  initialList, listReducer, mayLoadNext, PAGE_SIZE, SEARCH_DELAY_MS,
  type HistoryUpdatePayload, type PaginatedHistory,
} from './historyRules';

async function value(call: Promise<unknown>): Promise<PaginatedHistory | null> {
  try {
    const r = (await call) as { status: string; data?: PaginatedHistory; error?: unknown };
    if (r.status === 'ok') return r.data ?? null;
    console.error('Failed to load history:', r.error);
  } catch (e) {
    console.error('Failed to load history:', e);
  }
  return null;
}

// Whether an enveloped command was carried out; a refusal or a failure is logged.
async function accepted(call: Promise<unknown>, what: string): Promise<boolean> {
  try {
    const r = (await call) as { status: string; error?: unknown };
    if (r.status === 'ok') return true;
    console.error(what, r.error);
  } catch (e) {
    console.error(what, e);
  }
  return false;
}

export function useHistoryList() {
  const [state, dispatch] = useReducer(listReducer, initialList);
  const requests = useRef(0);
  const live = useRef(state);
  live.current = state;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const replace = useCallback(async (query: string) => {
    const request = ++requests.current;
    dispatch({ type: 'replaceStarted', request });
    const page = await value(query ? commands.searchHistoryEntries(query) : commands.getHistoryEntries(null, PAGE_SIZE));
    dispatch({ type: 'replaced', request, page, search: query !== '' });
  }, []);

  const loadNext = useCallback(async () => {
    const s = live.current;
    if (!mayLoadNext(s)) return;
    const base = s.latest;
    const cursor = s.entries[s.entries.length - 1].id;
    // Counted at once, so that a second sentinel call in the same frame waits.
    live.current = { ...s, running: s.running + 1 };
    dispatch({ type: 'nextStarted' });
    const page = await value(commands.getHistoryEntries(cursor, PAGE_SIZE));
    dispatch({ type: 'nextEnded', base, page });
  }, []);

  const search = useCallback(
    (text: string) => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      const query = text.trim();
      if (!query) {
        void replace('');
        return;
      }
      timer.current = setTimeout(() => {
        timer.current = null;
        void replace(query);
      }, SEARCH_DELAY_MS);
    },
    [replace],
  );

  useEffect(() => {
    void replace('');
    const sub = listen<HistoryUpdatePayload>('history-update-payload', (e) => {
      if (e.payload && typeof e.payload === 'object') dispatch({ type: 'event', payload: e.payload });
    });
    return () => {
      if (timer.current) clearTimeout(timer.current);
      void sub.then((un) => un());
    };
  }, [replace]);

  const toggleSaved = useCallback(async (id: number) => {
    dispatch({ type: 'toggle', id });
    if (!(await accepted(commands.toggleHistoryEntrySaved(id), 'Failed to toggle saved:'))) dispatch({ type: 'toggle', id });
  }, []);

  const remove = useCallback(
    async (id: number) => {
      dispatch({ type: 'remove', id });
      if (!(await accepted(commands.deleteHistoryEntry(id), 'Failed to delete entry:'))) void replace('');
    },
    [replace],
  );

  return { state, loadNext, search, toggleSaved, remove };
}
