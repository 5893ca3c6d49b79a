import { describe, expect, it, vi } from 'vitest';
import {
  barHeight,
  cardWidth,
  createDrag,
  createOverlayStore,
  formatElapsed,
  initialOverlayState,
  runElapsedClock,
  SETTLE_MS,
} from './overlayState';

function overlay(position: () => Promise<string | undefined> = async () => 'bottom') {
  const gate: { open?: () => void } = {};
  let gated = false;
  const o = createOverlayStore({
    syncLanguage: () => (gated ? new Promise<void>((r) => (gate.open = r)) : Promise.resolve()),
    readPosition: position,
  });
  return { o, s: () => o.store.getState(), gate, hold: () => (gated = true) };
}

describe('overlay page state', () => {
  it('levels follow only after the microphone is ready; a show clears them', async () => {
    const { o, s } = overlay();
    await o.show('recording');
    o.micLevel(new Array(16).fill(1));
    expect(s().ready).toBe(false);
    expect(s().smoothed[0]).toBeCloseTo(0.3);
    o.recordingReady();
    expect(s().ready).toBe(true);
    await o.show('transcribing');
    expect(s().ready).toBe(true);  // left as it was
    expect(s().smoothed[0]).toBeCloseTo(0.3);
    await o.show('recording');
    expect(s().ready).toBe(false);
    expect(s().smoothed.every((v) => v === 0)).toBe(true);
  });

  it('a notice is drawn by the show of "notice" that follows it, wide, and goes with a hide', async () => {
    const { o, s } = overlay();
    o.notice('micSilent');
    await o.show('notice');
    expect([s().visible, s().mode, s().notice, cardWidth(s())]).toEqual([true, 'notice', 'micSilent', 392]);
    o.notice('somethingElse');
    expect(s().notice).toBe(null);
    o.notice('editModelMissing');
    o.hide();
    expect(s().visible).toBe(false);
    await o.show('recording');
    expect(s().mode).toBe('recording');
  });

  it('a short level list lets the missing bands decay', async () => {
    const { o, s } = overlay();
    o.micLevel(new Array(16).fill(1));
    o.micLevel([1, 1, 1, 1, 1, 1, 1, 1]);
    expect(s().smoothed[7]).toBeCloseTo(0.51);
    expect(s().smoothed[8]).toBeCloseTo(0.21);
    expect(s().smoothed[15]).toBeCloseTo(0.21);
    o.micLevel(new Array(20).fill(0));
    expect(s().smoothed).toHaveLength(16);
  });

  it('each live show starts a new card with cleared text and time', async () => {
    const { o, s } = overlay();
    await o.show('streaming');
    o.recordingReady();
    o.streamText({ committed: 'hello', tentative: 'wor' });
    o.tick();
    o.tick();
    expect(s().elapsed).toBe(2);
    expect(cardWidth(s())).toBe(392);
    await o.show('streaming');
    expect(s()).toMatchObject({ committed: '', tentative: '', elapsed: 0, liveNumber: 2, ready: false });
    expect(cardWidth(s())).toBe(216);  // says the microphone is starting
    o.tick();
    expect(s().elapsed).toBe(0);  // not ready yet
    o.recordingReady();
    expect(cardWidth(s())).toBe(184);
  });

  it('the elapsed clock runs only while a visible, ready live card counts', async () => {
    const { o, s } = overlay();
    const timers = new Map<number, () => void>();
    let next = 0;
    const stop = runElapsedClock(o, {
      setTimer: (fn) => (timers.set(++next, fn), next),
      clearTimer: (h) => timers.delete(h as number),
    });
    const fire = () => [...timers.values()].forEach((f) => f());
    // Each step, then whether a timer runs and the elapsed seconds after one firing.
    const steps: [string, () => unknown, boolean, number][] = [
      ['hidden at start', () => undefined, false, 0],
      ['a compact show', () => o.show('recording'), false, 0],
      ['ready, but compact', () => o.recordingReady(), false, 0],
      ['a live show, arming', () => o.show('streaming'), false, 0],
      ['ready', () => o.recordingReady(), true, 1],
      ['still counting', () => undefined, true, 2],
      ['hidden', () => o.hide(), false, 2],
    ];
    for (const [name, step, runs, elapsed] of steps) {
      await step();
      expect([name, timers.size]).toEqual([name, runs ? 1 : 0]);
      fire();
      expect([name, s().elapsed]).toEqual([name, elapsed]);
    }
    await o.show('streaming');
    o.recordingReady();
    expect(timers.size).toBe(1);
    stop();
    expect(timers.size).toBe(0);
  });

  it('phases without a kind keep the previous kind; working with text stays wide', async () => {
    const { o, s } = overlay();
    await o.show('streaming');
    o.streamText({ committed: 'text', tentative: '' });
    o.streamPhase({ phase: 'working', kind: 'polishing' });
    expect(cardWidth(s())).toBe(392);
    o.streamPhase({ phase: 'working' });
    expect(s().kind).toBe('polishing');
    o.streamText({ committed: '', tentative: '' });
    expect(cardWidth(s())).toBe(216);
  });

  it('the language label widens the compact card until the next show', async () => {
    const { o, s } = overlay();
    await o.show('processing');
    expect(cardWidth(s())).toBe(216);
    await o.show('recording');
    expect(cardWidth(s())).toBe(216);  // starting
    o.recordingReady();
    expect(cardWidth(s())).toBe(172);
    o.languageTag('DE');
    expect(cardWidth(s())).toBe(216);
    await o.show('recording');
    expect(s().languageLabel).toBeNull();
    expect(cardWidth(s(), 100)).toBe(98);
  });

  it.each([
    ['top', 'top'],
    ['none', 'bottom'],
    ['bottom', 'bottom'],
  ])('overlay_position %s puts the card at the %s', async (setting, position) => {
    const { o, s } = overlay(async () => setting);
    await o.show('recording');
    expect(s().position).toBe(position);
  });

  it('a failed settings read keeps the position and still shows', async () => {
    let answer: () => Promise<string> = async () => 'top';
    const { o, s } = overlay(() => answer());
    await o.show('recording');
    answer = () => Promise.reject(new Error('refused'));
    await o.show('recording');
    expect(s()).toMatchObject({ position: 'top', visible: true });
  });

  it('a hide during a pending show leaves the page hidden', async () => {
    const { o, s, gate, hold } = overlay();
    hold();
    const pending = o.show('recording');
    o.hide();
    gate.open?.();
    await pending;
    expect(s().visible).toBe(false);
    // An unknown mode is drawn as recording.
    await Promise.all([o.show('sparkles'), Promise.resolve().then(() => gate.open?.())]);
    await vi.waitFor(() => expect(s()).toMatchObject({ visible: true, mode: 'recording' }));
  });

  it('bars, time and the starting state', () => {
    expect(barHeight(0)).toBe(3);
    expect(barHeight(1)).toBe(18);
    expect(barHeight(0.5)).toBeCloseTo(3 + Math.pow(0.5, 0.7) * 15);
    expect([5, 75, 720].map(formatElapsed)).toEqual(['0:05', '1:15', '12:00']);
    expect(initialOverlayState()).toMatchObject({ visible: false, mode: 'recording', position: 'bottom', liveNumber: 0 });
  });
});

describe('overlay dragging', () => {
  function setup(startFails = false) {
    vi.useFakeTimers();
    const report = vi.fn(async () => undefined);
    const drag = createDrag({
      startDragging: () => (startFails ? Promise.reject(new Error('no')) : Promise.resolve()),
      outerPosition: async () => ({ x: 1000, y: 600 }),
      outerSize: async () => ({ width: 512, height: 100 }),
      scaleFactor: async () => 2,
      report,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    return { drag, report };
  }

  it('reports once, 350 ms after the last move, in logical pixels of the window', async () => {
    const { drag, report } = setup();
    await drag.press();
    drag.moved();
    await vi.advanceTimersByTimeAsync(SETTLE_MS - 10);
    drag.moved();
    await vi.advanceTimersByTimeAsync(SETTLE_MS - 10);
    expect(report).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20);
    expect(report).toHaveBeenCalledTimes(1);
    expect(report).toHaveBeenCalledWith(500 + 128, 300 + 25, 256, 50);
    expect(drag.dragging).toBe(false);
    vi.useRealTimers();
  });

  it('ignores moves without a drag, and after a failed drag start', async () => {
    const { drag, report } = setup(true);
    drag.moved();
    await drag.press();
    expect(drag.dragging).toBe(false);
    drag.moved();
    await vi.advanceTimersByTimeAsync(1000);
    expect(report).not.toHaveBeenCalled();
    vi.useRealTimers();
  });
});
