import { describe, expect, it } from 'vitest';
import { createLevelPainter } from './levelPainter';
import { barHeight, SHOWN_BANDS } from './overlayState';

function painter() {
  const frames: (() => void)[] = [];
  const cancelled: unknown[] = [];
  const draws: [number, number][] = [];
  const p = createLevelPainter({
    requestFrame: (fn) => frames.push(fn) - 1,
    cancelFrame: (h) => cancelled.push(h),
    drawBar: (i, h) => draws.push([i, h]),
  });
  const runFrames = () => frames.splice(0).forEach((f) => f());
  return { p, frames, cancelled, draws, runFrames };
}

describe('level painter', () => {
  it('draws many updates within one frame once, with the newest levels', () => {
    const { p, frames, draws, runFrames } = painter();
    p.update(new Array(16).fill(0.2));
    p.update(new Array(16).fill(0.5));
    p.update(new Array(16).fill(0.9));
    expect(frames.length).toBe(1);
    expect(draws).toEqual([]);
    runFrames();
    expect(draws).toEqual(Array.from({ length: SHOWN_BANDS }, (_, i) => [i, barHeight(0.9)]));
  });

  it('touches only the bars that changed, and asks for no frame when nothing did', () => {
    const { p, frames, draws, runFrames } = painter();
    const levels = new Array(16).fill(0);
    p.update(levels);
    runFrames();
    draws.length = 0;
    p.update(levels);
    p.update([...levels.slice(0, 10), 1, 1, 1, 1, 1, 1]);  // bands past the ninth are not drawn
    expect(frames.length).toBe(0);
    const next = [...levels];
    next[3] = 0.6;
    p.update(next);
    runFrames();
    expect(draws).toEqual([[3, barHeight(0.6)]]);
  });

  it('a frame that comes after the levels went back to what is drawn draws nothing', () => {
    const { p, draws, runFrames } = painter();
    p.update(new Array(16).fill(0.4));
    runFrames();
    draws.length = 0;
    p.update(new Array(16).fill(0.8));
    p.update(new Array(16).fill(0.4));
    runFrames();
    expect(draws).toEqual([]);
  });

  it('stop cancels the pending frame', () => {
    const { p, cancelled, draws } = painter();
    p.update(new Array(16).fill(0.7));
    p.stop();
    expect(cancelled).toEqual([0]);
    expect(draws).toEqual([]);
  });
});
