import { describe, expect, it } from 'vitest';
import { layout, nextSpan, rowAt, slots, spanFor, type Slot } from './virtualRows';

// Five rows: 1 and 3 measured (50 and 200 px), the others estimated at 100.
const ids = [10, 11, 12, 13, 14];
const offsets = layout(ids, new Map([[11, 50], [13, 200]]), 100);

// A slot list written as 'r<i>' for a row and 'g<height>' for a gap.
const written = (s: Slot[]) => s.map((x) => ('row' in x ? `r${x.row}` : `g${x.gap}`)).join(' ');

describe('layout', () => {
  it('puts each row under the one before, measured or estimated', () => {
    expect([...offsets]).toEqual([0, 100, 150, 250, 450, 550]);
    expect([...layout([], new Map(), 100)]).toEqual([0]);
  });

  it.each([
    [-5, 0], [0, 0], [99.9, 0], [100, 1], [149, 1], [150, 2], [449, 3], [549, 4], [550, 5], [10_000, 5],
  ])('the row at %s px is %s', (y, row) => expect(rowAt(offsets, y)).toBe(row));
});

describe('span', () => {
  it.each([
    // top, bottom, margin -> first, end
    [0, 120, 0, 0, 2],
    [160, 300, 0, 2, 4],
    [160, 300, 60, 1, 4],
    [160, 300, 160, 0, 5],
    [500, 900, 0, 4, 5],
    [600, 900, 0, 5, 5],
    [0, 10_000, 0, 0, 5],
  ])('view %s..%s with margin %s holds rows %s..%s', (top, bottom, margin, first, end) =>
    expect(spanFor(offsets, top, bottom, margin)).toEqual({ first, end }));

  it('is empty for an empty list', () => expect(spanFor(layout([], new Map(), 100), 0, 500, 100)).toEqual({ first: 0, end: 0 }));
});

describe('next span', () => {
  it.each([
    // in the document, view top, bottom (margin 60) -> next
    [{ first: 0, end: 3 }, 160, 300, { first: 1, end: 4 }], // the view meets the rows there: margin at once
    [{ first: 0, end: 2 }, 160, 300, { first: 2, end: 4 }], // rows 0 and 1 only, none in view: a jump
    [{ first: 3, end: 5 }, 160, 300, { first: 1, end: 4 }],
    [{ first: 0, end: 1 }, 460, 540, { first: 4, end: 5 }], // a jump: the view's row alone
    [{ first: 4, end: 5 }, 0, 90, { first: 0, end: 1 }],
    [{ first: 0, end: 0 }, 0, 120, { first: 0, end: 2 }], // nothing there yet
    [{ first: 4, end: 5 }, 0, 120, { first: 0, end: 2 }],
    [{ first: 4, end: 5 }, 600, 900, { first: 4, end: 5 }], // past the end: the last rows within the margin
  ])('with %j there, view %s..%s builds %j', (current, top, bottom, expected) =>
    expect(nextSpan(offsets, current, top, bottom, 60)).toEqual(expected));

  it('reaches the margin span one pass after a jump', () => {
    const jumped = nextSpan(offsets, { first: 0, end: 1 }, 300, 420, 60);
    expect(jumped).toEqual({ first: 3, end: 4 });
    expect(nextSpan(offsets, jumped, 300, 420, 60)).toEqual(spanFor(offsets, 300, 420, 60));
  });
});

describe('slots', () => {
  it.each([
    [{ first: 0, end: 5 }, [], 'r0 r1 r2 r3 r4'],
    [{ first: 1, end: 3 }, [], 'g100 r1 r2 g300'],
    [{ first: 2, end: 3 }, [4, 0], 'r0 g50 r2 g200 r4'],
    [{ first: 1, end: 2 }, [1, 2, 9, -1], 'g100 r1 r2 g300'],
    [{ first: 5, end: 5 }, [], 'g550'],
    [{ first: 3, end: 20 }, [], 'g250 r3 r4'],
  ])('span %j holding %j lays out as %s', (span, held, expected) => expect(written(slots(offsets, span, held))).toBe(expected));

  it('keeps the list at its full height whatever is left out', () => {
    for (const [span, held] of [[{ first: 0, end: 1 }, [3]], [{ first: 2, end: 4 }, []], [{ first: 4, end: 5 }, [0, 2]]] as const) {
      const total = slots(offsets, span, held).reduce((h, s) => h + ('gap' in s ? s.gap : offsets[s.row + 1] - offsets[s.row]), 0);
      expect(total).toBe(550);
    }
  });
});
