// Which rows of a long list are in the document: those in view plus a margin, and those held
// there (focused, playing, selected, open); the rest stand as gaps of their known or estimated
// height, so the list keeps its full length and its scroll position.

// The top of every row and, last, the list's height: offsets[i] .. offsets[i + 1] is row i.
export function layout(ids: readonly number[], heights: ReadonlyMap<number, number>, estimate: number): Float64Array {
  const out = new Float64Array(ids.length + 1);
  for (let i = 0; i < ids.length; i++) out[i + 1] = out[i] + (heights.get(ids[i]) ?? estimate);
  return out;
}

// The row at height y of the list: the first whose bottom is below y; the row count when y is
// past the end.
export function rowAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export interface Span {
  first: number;
  end: number;
}

// The rows that meet [top, bottom) of the list, widened by `margin` pixels on each side.
export function spanFor(offsets: Float64Array, top: number, bottom: number, margin: number): Span {
  const count = offsets.length - 1;
  if (count <= 0) return { first: 0, end: 0 };
  const first = Math.min(rowAt(offsets, top - margin), count);
  const end = Math.min(count, Math.max(first, rowAt(offsets, bottom + margin) + 1));
  return { first, end };
}

// The span to build next for a view of [top, bottom) while `current` is in the document: the
// view's rows and the margin around them, except after a jump to rows none of which are in the
// document, when the view's own rows come first and the margin waits for a later pass.
export function nextSpan(offsets: Float64Array, current: Span, top: number, bottom: number, margin: number): Span {
  const seen = spanFor(offsets, top, bottom, 0);
  const meets = seen.first < current.end && current.first < seen.end;
  return meets || seen.first === seen.end ? spanFor(offsets, top, bottom, margin) : seen;
}

export type Slot = { row: number } | { gap: number; from: number };

// The list as it is laid out: the span's rows and the held ones, in order, with a gap for each
// run of rows left out.
export function slots(offsets: Float64Array, span: Span, held: Iterable<number>): Slot[] {
  const count = offsets.length - 1;
  const rows = new Set<number>();
  for (let i = Math.max(0, span.first); i < Math.min(span.end, count); i++) rows.add(i);
  for (const i of held) if (i >= 0 && i < count) rows.add(i);
  const out: Slot[] = [];
  let next = 0;
  for (const i of [...rows].sort((a, b) => a - b)) {
    if (i > next) out.push({ gap: offsets[i] - offsets[next], from: next });
    out.push({ row: i });
    next = i + 1;
  }
  if (next < count) out.push({ gap: offsets[count] - offsets[next], from: next });
  return out;
}

export const sameSpan = (a: Span, b: Span) => a.first === b.first && a.end === b.end;
