// Draws the level meter outside React: new levels are written to the bars at most once per
// display frame, and only the bars whose height changed are touched.
import { barHeight, SHOWN_BANDS } from './overlayState';

export interface PainterDeps {
  requestFrame(draw: () => void): unknown;
  cancelFrame(handle: unknown): void;
  // Sets bar `index` to `height` pixels.
  drawBar(index: number, height: number): void;
}

// Heights closer than this to the drawn one are left as they are.
const SAME_PX = 0.05;

export function createLevelPainter(deps: PainterDeps) {
  const drawn: number[] = new Array(SHOWN_BANDS).fill(Number.NaN);
  let wanted: number[] | null = null;
  let frame: unknown = null;

  const draw = () => {
    frame = null;
    if (!wanted) return;
    const heights = wanted;
    wanted = null;
    heights.forEach((h, i) => {
      if (Math.abs(h - drawn[i]) < SAME_PX) return;
      drawn[i] = h;
      deps.drawBar(i, h);
    });
  };

  return {
    // The smoothed levels of the store; the first nine are drawn.
    update(levels: readonly number[]) {
      const heights = Array.from({ length: SHOWN_BANDS }, (_, i) => barHeight(levels[i] ?? 0));
      if (heights.every((h, i) => Math.abs(h - drawn[i]) < SAME_PX)) {
        wanted = null;
        return;
      }
      wanted = heights;
      if (frame === null) frame = deps.requestFrame(draw);
    },
    stop() {
      if (frame !== null) deps.cancelFrame(frame);
      frame = null;
      wanted = null;
    },
  };
}
