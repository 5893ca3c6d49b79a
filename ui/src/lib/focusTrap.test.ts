import { describe, expect, it } from 'vitest';
import { trapIndex } from './focusTrap';

describe('trapIndex', () => {
  it.each([
    ['nothing focusable keeps the dialog', 0, -1, false, -1],
    ['nothing focusable, backwards', 0, -1, true, -1],
    ['from the dialog, Tab goes first', 3, -1, false, 0],
    ['from the dialog, Shift+Tab goes last', 3, -1, true, 2],
    ['last wraps to first', 3, 2, false, 0],
    ['first wraps back to last', 3, 0, true, 2],
    ['middle steps on', 3, 1, false, 2],
    ['middle steps back', 3, 1, true, 0],
    ['a single element stays', 1, 0, false, 0],
  ])('%s', (_n, count, current, backwards, expected) => {
    expect(trapIndex(count, current, backwards)).toBe(expected);
  });
});
