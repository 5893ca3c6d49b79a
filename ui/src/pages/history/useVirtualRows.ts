// Keeps only the rows in view (plus a margin) of a long list in the document. Row heights are
// measured as rows show and estimated from those for the others; the row at the top of the view
// stays where it is when heights or rows above it change. Rows that are focused, inside the text
// selection or held by the row itself (playing, open) stay in the document out of view.
import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { layout, nextSpan, rowAt, sameSpan, slots, type Slot, type Span } from './virtualRows';

const MARGIN_PX = 250;
const FIRST_ESTIMATE_PX = 110;

function scrollParent(el: HTMLElement): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return document.scrollingElement as HTMLElement;
}

const rowId = (el: Element | null) => {
  const row = el?.closest<HTMLElement>('[data-entry-id]');
  return row ? Number(row.dataset.entryId) : null;
};

export interface VirtualRows {
  slots: Slot[];
  // A row asks to stay in the document (or lets go) for a reason of its own.
  hold: (id: number, on: boolean) => void;
  // Moves the focus to row `index`, bringing it into the document first when it is out.
  focusRow: (index: number) => void;
}

export function useVirtualRows(list: RefObject<HTMLElement | null>, ids: readonly number[]): VirtualRows {
  const heights = useRef(new Map<number, number>());
  const measured = useRef({ sum: 0, count: 0 });
  const [version, setVersion] = useState(0);
  const [span, setSpan] = useState<Span>({ first: 0, end: 20 });
  const [held, setHeld] = useState<ReadonlyMap<number, number>>(new Map());
  const [focused, setFocused] = useState<number | null>(null);
  const [selected, setSelected] = useState<[number, number] | null>(null);
  const scroller = useRef<HTMLElement | null>(null);
  // The row at the top of the view and where it was laid out then; none at the list's head.
  const anchor = useRef<{ id: number; top: number } | null>(null);
  const pendingFocus = useRef<number | null>(null);

  const estimate = measured.current.count ? measured.current.sum / measured.current.count : FIRST_ESTIMATE_PX;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const offsets = useMemo(() => layout(ids, heights.current, estimate), [ids, version, estimate]);
  const index = useMemo(() => new Map(ids.map((id, i) => [id, i])), [ids]);
  const live = useRef({ offsets, ids, span });
  live.current = { offsets, ids, span };

  // The view's top and bottom in the list's own coordinates.
  const view = useCallback(() => {
    const el = list.current;
    const sc = scroller.current;
    if (!el || !sc) return null;
    const top = sc.getBoundingClientRect().top - el.getBoundingClientRect().top;
    return { top, bottom: top + sc.clientHeight };
  }, [list]);

  const follow = useCallback(() => {
    const v = view();
    if (!v) return;
    const { offsets, ids, span } = live.current;
    const at = rowAt(offsets, Math.max(0, v.top));
    anchor.current = v.top > 0 && at < ids.length ? { id: ids[at], top: offsets[at] } : null;
    const next = nextSpan(offsets, span, v.top, v.bottom, MARGIN_PX);
    // Rows that come into the document are built in slices between frames; after a jump the
    // rows in view come first, and the next pass adds the margin.
    if (!sameSpan(next, span)) startTransition(() => setSpan(next));
  }, [view]);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const sc = scrollParent(el);
    scroller.current = sc;
    // The list keeps its own rows in place; the browser's anchoring would move them a second time.
    const anchoring = sc.style.overflowAnchor;
    sc.style.overflowAnchor = 'none';
    const target: EventTarget = sc === document.scrollingElement ? window : sc;
    target.addEventListener('scroll', follow, { passive: true });
    const resized = new ResizeObserver(() => follow());
    resized.observe(sc);
    follow();
    return () => {
      target.removeEventListener('scroll', follow);
      resized.disconnect();
      sc.style.overflowAnchor = anchoring;
    };
  }, [list, follow]);

  // Row heights as the rows lay out.
  const observed = useRef(new Set<Element>());
  // A row's height as laid out now; true when it differs from the one known.
  const note = useCallback((el: HTMLElement) => {
    const id = Number(el.dataset.entryId);
    const h = el.offsetHeight;
    const was = heights.current.get(id);
    if (was === h) return false;
    const m = measured.current;
    measured.current = was === undefined ? { sum: m.sum + h, count: m.count + 1 } : { sum: m.sum - was + h, count: m.count };
    heights.current.set(id, h);
    return true;
  }, []);
  const sizes = useMemo(
    () =>
      new ResizeObserver((entries) => {
        let changed = false;
        for (const e of entries) if (e.target.isConnected && note(e.target as HTMLElement)) changed = true;
        if (changed) setVersion((v) => v + 1);
      }),
    [note],
  );
  useEffect(
    () => () => {
      sizes.disconnect();
      observed.current.clear();
    },
    [sizes],
  );

  useLayoutEffect(() => {
    const el = list.current;
    if (el) {
      for (const row of observed.current)
        if (!row.isConnected) {
          sizes.unobserve(row);
          observed.current.delete(row);
        }
      // New rows are measured at once, so that the list is laid out right before it is painted.
      let changed = false;
      for (const row of el.querySelectorAll<HTMLElement>('[data-entry-id]'))
        if (!observed.current.has(row)) {
          sizes.observe(row);
          observed.current.add(row);
          if (note(row)) changed = true;
        }
      if (changed) {
        setVersion((v) => v + 1);
        return;
      }
    }
    // The view moves with the row at its top when rows above that one changed.
    const a = anchor.current;
    const sc = scroller.current;
    if (a && sc) {
      const at = index.get(a.id);
      if (at !== undefined) {
        const shift = offsets[at] - a.top;
        a.top = offsets[at];
        if (Math.abs(shift) >= 1) sc.scrollTop += shift;
      }
    }
    if (pendingFocus.current !== null && el) {
      const row = el.querySelector<HTMLElement>(`[data-entry-id="${pendingFocus.current}"]`);
      if (row) {
        pendingFocus.current = null;
        row.focus();
      }
    }
    follow();
  });

  // Focus and selection hold their rows.
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const focusIn = (e: FocusEvent) => setFocused(rowId(e.target as Element));
    const focusOut = (e: FocusEvent) => {
      const to = e.relatedTarget as Element | null;
      if (!to || !el.contains(to)) setFocused(null);
    };
    const selection = () => {
      const s = document.getSelection();
      if (!s || s.isCollapsed || !s.anchorNode || !s.focusNode || !el.contains(s.anchorNode) || !el.contains(s.focusNode)) {
        setSelected((was) => (was === null ? was : null));
        return;
      }
      const a = rowId(s.anchorNode instanceof Element ? s.anchorNode : s.anchorNode.parentElement);
      const b = rowId(s.focusNode instanceof Element ? s.focusNode : s.focusNode.parentElement);
      if (a === null || b === null) return;
      setSelected((was) => (was && was[0] === a && was[1] === b ? was : [a, b]));
    };
    el.addEventListener('focusin', focusIn);
    el.addEventListener('focusout', focusOut);
    document.addEventListener('selectionchange', selection);
    return () => {
      el.removeEventListener('focusin', focusIn);
      el.removeEventListener('focusout', focusOut);
      document.removeEventListener('selectionchange', selection);
    };
  }, [list]);

  const hold = useCallback((id: number, on: boolean) => {
    setHeld((was) => {
      const next = new Map(was);
      const n = (next.get(id) ?? 0) + (on ? 1 : -1);
      if (n > 0) next.set(id, n);
      else next.delete(id);
      return next;
    });
  }, []);

  const focusRow = useCallback(
    (i: number) => {
      const { ids, offsets } = live.current;
      if (i < 0 || i >= ids.length) return;
      const row = list.current?.querySelector<HTMLElement>(`[data-entry-id="${ids[i]}"]`);
      if (row) {
        row.focus();
        return;
      }
      pendingFocus.current = ids[i];
      const v = view();
      if (v && scroller.current) scroller.current.scrollTop += offsets[i] - v.top;
    },
    [list, view],
  );

  const shown = useMemo(() => {
    const keep: number[] = [];
    for (const id of held.keys()) {
      const i = index.get(id);
      if (i !== undefined) keep.push(i);
    }
    const f = focused === null ? undefined : index.get(focused);
    if (f !== undefined) keep.push(f);
    if (selected) {
      const a = index.get(selected[0]);
      const b = index.get(selected[1]);
      if (a !== undefined && b !== undefined) for (let i = Math.min(a, b); i <= Math.max(a, b); i++) keep.push(i);
    }
    return slots(offsets, span, keep);
  }, [offsets, span, held, focused, selected, index]);

  return { slots: shown, hold, focusRow };
}
