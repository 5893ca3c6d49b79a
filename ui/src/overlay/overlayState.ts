// The overlay page's state, driven only by backend events. The React card draws it.
import { createStore } from 'zustand/vanilla';

export type OverlayMode = 'recording' | 'streaming' | 'transcribing' | 'processing' | 'notice';
// What a notice tells: why a dictation gave nothing.
export type NoticeKind = 'micSilent' | 'editModelMissing';
export type Position = 'bottom' | 'top';

export const BANDS = 16;
export const SHOWN_BANDS = 9;

export interface OverlayState {
  visible: boolean;
  mode: OverlayMode;
  ready: boolean;
  smoothed: number[];
  committed: string;
  tentative: string;
  phase: 'listening' | 'working';
  kind: 'transcribing' | 'polishing';
  elapsed: number;
  liveNumber: number;
  position: Position;
  languageLabel: string | null;
  notice: NoticeKind | null;
}

export const initialOverlayState = (): OverlayState => ({
  visible: false,
  mode: 'recording',
  ready: false,
  smoothed: new Array(BANDS).fill(0),
  committed: '',
  tentative: '',
  phase: 'listening',
  kind: 'transcribing',
  elapsed: 0,
  liveNumber: 0,
  position: 'bottom',
  languageLabel: null,
  notice: null,
});

export const toMode = (m: unknown): OverlayMode =>
  m === 'streaming' || m === 'transcribing' || m === 'processing' || m === 'notice' ? m : 'recording';

export const toNotice = (k: unknown): NoticeKind | null => (k === 'micSilent' || k === 'editModelMissing' ? k : null);

export function smoothLevels(previous: number[], levels: unknown): number[] {
  const x = Array.isArray(levels) ? levels : [];
  return previous.map((v, i) => v * 0.7 + (typeof x[i] === 'number' ? x[i] : 0) * 0.3);
}

export const barHeight = (v: number) => Math.max(3, Math.min(18, 3 + Math.pow(Math.max(0, v), 0.7) * 15));

export function formatElapsed(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

// Card width in logical pixels for the current state.
// Until the microphone delivers (ready), a recording card says that it is starting, as wide as
// a card with a label.
export function cardWidth(
  s: Pick<OverlayState, 'mode' | 'committed' | 'tentative' | 'phase' | 'languageLabel' | 'ready'>,
  windowWidth = Number.POSITIVE_INFINITY): number {
  let w: number;
  if (s.mode === 'notice') {
    w = 392;
  } else if (s.mode === 'streaming') {
    const hasText = s.committed !== '' || s.tentative !== '';
    w = hasText ? 392 : s.phase === 'working' || !s.ready ? 216 : 184;
  } else {
    const wide = s.languageLabel !== null || s.mode === 'transcribing' || s.mode === 'processing' || !s.ready;
    w = wide ? 216 : 172;
  }
  return Math.min(w, windowWidth - 2);
}

export interface OverlayDeps {
  syncLanguage(): Promise<void>;
  readPosition(): Promise<string | undefined>;  // overlay_position, or throws
}

export function createOverlayStore(deps: OverlayDeps) {
  const store = createStore<OverlayState>()(() => initialOverlayState());
  let showSeq = 0;
  let hideSeq = 0;

  const actions = {
    async show(payload: unknown) {
      const m = toMode(payload);
      const seq = ++showSeq;
      const hidesBefore = hideSeq;
      if (m === 'recording' || m === 'streaming') {
        store.setState({ ready: false, smoothed: new Array(BANDS).fill(0), committed: '', tentative: '' });
      }
      store.setState({ languageLabel: null });
      await deps.syncLanguage();
      let position = store.getState().position;
      try {
        const p = await deps.readPosition();
        position = p === 'top' ? 'top' : 'bottom';
      } catch {
        // the previous position stays
      }
      // A hide, or a newer show, that came in while this one waited wins.
      if (seq !== showSeq || hideSeq !== hidesBefore) return;
      const next: Partial<OverlayState> = { position, mode: m, visible: true };
      if (m === 'streaming') {
        Object.assign(next, { phase: 'listening', kind: 'transcribing', elapsed: 0, liveNumber: store.getState().liveNumber + 1 });
      }
      store.setState(next);
    },
    hide() {
      hideSeq++;
      store.setState({ visible: false, ready: false });
    },
    recordingReady() {
      store.setState({ elapsed: 0, ready: true });
    },
    micLevel(levels: unknown) {
      store.setState((s) => ({ smoothed: smoothLevels(s.smoothed, levels) }));
    },
    // Comes before the show of "notice" that draws it.
    notice(kind: unknown) {
      store.setState({ notice: toNotice(kind) });
    },
    languageTag(text: unknown) {
      store.setState({ languageLabel: typeof text === 'string' ? text : String(text ?? '') });
    },
    streamText(p: { committed?: string; tentative?: string } | null) {
      store.setState({ committed: p?.committed ?? '', tentative: p?.tentative ?? '' });
    },
    streamPhase(p: { phase?: 'listening' | 'working'; kind?: 'transcribing' | 'polishing' } | null) {
      store.setState((s) => ({ phase: p?.phase ?? s.phase, kind: p?.kind ?? s.kind }));
    },
    tick() {
      const s = store.getState();
      if (counting(s)) store.setState({ elapsed: s.elapsed + 1 });
    },
  };
  return { store, ...actions };
}

export type OverlayStore = ReturnType<typeof createOverlayStore>;

export const counting = (s: OverlayState) => s.mode === 'streaming' && s.visible && s.ready;

export interface ClockDeps {
  setTimer(fn: () => void, ms: number): unknown;  // repeating
  clearTimer(handle: unknown): void;
}

// The elapsed-time clock of a live card: it ticks every second while the time counts and is
// stopped otherwise, so that a hidden page has no timer.
export function runElapsedClock(overlay: OverlayStore, deps: ClockDeps) {
  let timer: unknown = null;
  const follow = (s: OverlayState) => {
    if (counting(s) && timer === null) timer = deps.setTimer(() => overlay.tick(), 1000);
    else if (!counting(s) && timer !== null) {
      deps.clearTimer(timer);
      timer = null;
    }
  };
  follow(overlay.store.getState());
  const unsubscribe = overlay.store.subscribe(follow);
  return () => {
    unsubscribe();
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };
}

export const SETTLE_MS = 350;

export interface DragDeps {
  startDragging(): Promise<void>;
  outerPosition(): Promise<{ x: number; y: number }>;
  outerSize(): Promise<{ width: number; height: number }>;
  scaleFactor(): Promise<number>;
  report(centerX: number, centerY: number, width: number, height: number): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

// Dragging the card: the position is reported once the window has not moved for 350 ms.
export function createDrag(deps: DragDeps) {
  let dragging = false;
  let timer: unknown = null;
  return {
    get dragging() {
      return dragging;
    },
    async press() {
      dragging = true;
      try {
        await deps.startDragging();
      } catch {
        dragging = false;
      }
    },
    moved() {
      if (!dragging) return;
      if (timer !== null) deps.clearTimer(timer);
      timer = deps.setTimer(async () => {
        timer = null;
        dragging = false;
        const [pos, size, scale] = await Promise.all([deps.outerPosition(), deps.outerSize(), deps.scaleFactor()]);
        const width = size.width / scale;
        const height = size.height / scale;
        await deps.report(pos.x / scale + width / 2, pos.y / scale + height / 2, width, height);
      }, SETTLE_MS);
    },
  };
}
