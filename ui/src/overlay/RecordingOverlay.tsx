import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { useTranslation } from 'react-i18next';
import { MicOff, TriangleAlert, X } from 'lucide-react';
import { cardWidth, formatElapsed, SHOWN_BANDS, type OverlayState, type OverlayStore } from './overlayState';
import { createLevelPainter } from './levelPainter';
import { languageDirection } from '../i18n/languages';

interface Props {
  overlay: OverlayStore;
  onPress(): void;
  onCancel(): void;
}

const BAR_PX = 18;

// The bars are drawn by the level painter, so that a new level redraws nine bars and no more.
function Meter({ overlay, ready }: { overlay: OverlayStore; ready: boolean }) {
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  useEffect(() => {
    if (!ready) return;
    const painter = createLevelPainter({
      requestFrame: (draw) => requestAnimationFrame(draw),
      cancelFrame: (h) => cancelAnimationFrame(h as number),
      drawBar: (i, h) => {
        const el = bars.current[i];
        if (el) el.style.transform = `scaleY(${h / BAR_PX})`;
      },
    });
    painter.update(overlay.store.getState().smoothed);
    const unsubscribe = overlay.store.subscribe((s, before) => {
      if (s.smoothed !== before.smoothed) painter.update(s.smoothed);
    });
    return () => {
      unsubscribe();
      painter.stop();
      for (const el of bars.current) if (el) el.style.transform = '';
    };
  }, [overlay, ready]);
  return (
    <div className="overlay-meter" data-ready={ready}>
      {Array.from({ length: SHOWN_BANDS }, (_, i) => (
        <span
          key={i}
          ref={(el) => {
            bars.current[i] = el;
          }}
          className="overlay-bar"
          style={ready ? undefined : { animationDelay: `${Math.min(i, SHOWN_BANDS - 1 - i) * 75}ms` }}
        />
      ))}
    </div>
  );
}

function CancelButton({ onCancel }: { onCancel(): void }) {
  return (
    <button type="button" className="overlay-cancel" aria-label="cancel" onClick={onCancel}>
      <X aria-hidden="true" size={12} strokeWidth={2.5} />
    </button>
  );
}

function withoutLevels({ smoothed: _, ...rest }: OverlayState) {
  return rest;
}

export function RecordingOverlay({ overlay, onPress, onCancel }: Props) {
  // Everything but the levels: those reach the meter alone.
  const s = useStore(overlay.store, useShallow(withoutLevels));
  const { t, i18n } = useTranslation();
  const textRef = useRef<HTMLDivElement>(null);
  const [follow, setFollow] = useState(true);
  const [overflowing, setOverflowing] = useState(false);
  const dir = languageDirection(i18n.language);

  useEffect(() => {
    setFollow(true);
    setOverflowing(false);
  }, [s.liveNumber]);

  useLayoutEffect(() => {
    const el = textRef.current;
    if (!el) return;
    setOverflowing(el.scrollHeight > el.clientHeight + 1);
    if (follow) el.scrollTop = el.scrollHeight;
  }, [s.committed, s.tentative, s.phase, follow]);

  if (!s.visible) return <div className="overlay-stage" dir={dir} />;

  const spinnerLabel = (kind: string) => (kind === 'polishing' || kind === 'processing' ? t('overlay.processing') : t('overlay.transcribing'));
  const width = cardWidth(s, typeof window !== 'undefined' ? window.innerWidth : undefined);
  const dot = <span className="overlay-dot" data-ready={s.ready} />;
  // The microphone has not delivered yet: nothing said now would be heard.
  const starting = (
    <span className="overlay-label" data-testid="overlay-starting">
      {t('overlay.starting')}
    </span>
  );

  if (s.mode === 'notice') {
    return (
      <div className="overlay-stage" dir={dir} data-position={s.position}>
        <div className="overlay-card overlay-compact" style={{ width }} onMouseDown={onPress} data-testid="overlay-card" data-notice={s.notice ?? ''}>
          <div className="overlay-row overlay-notice" role="status">
            {s.notice === 'micSilent' ? <MicOff aria-hidden="true" size={14} /> : <TriangleAlert aria-hidden="true" size={14} />}
            <span>{t(s.notice === 'editModelMissing' ? 'firstRun.overlay.editModelMissing' : 'firstRun.overlay.micSilent')}</span>
          </div>
        </div>
      </div>
    );
  }

  if (s.mode !== 'streaming') {
    let row;
    if (s.languageLabel !== null) row = <span className="overlay-language">{s.languageLabel}</span>;
    else if (s.mode === 'transcribing' || s.mode === 'processing')
      row = (
        <>
          <span className="overlay-spinner" />
          <span className="overlay-label">{spinnerLabel(s.mode)}</span>
          <CancelButton onCancel={onCancel} />
        </>
      );
    else
      row = (
        <>
          {dot}
          {s.ready ? <Meter overlay={overlay} ready /> : starting}
          <CancelButton onCancel={onCancel} />
        </>
      );
    return (
      <div className="overlay-stage" dir={dir} data-position={s.position}>
        <div className="overlay-card overlay-compact" style={{ width }} onMouseDown={onPress} data-testid="overlay-card">
          <div className="overlay-row">{row}</div>
        </div>
      </div>
    );
  }

  const hasText = s.committed !== '' || s.tentative !== '';
  const working = s.phase === 'working';
  const text = (s.committed ? `${s.committed} ` : '') + s.tentative;
  return (
    <div className="overlay-stage" dir={dir} data-position={s.position}>
      <div
        key={`live-${s.liveNumber}`}
        className="overlay-card overlay-live"
        data-open={hasText}
        data-overflowing={overflowing}
        style={{ width }}
        onMouseDown={onPress}
        data-testid="overlay-card"
      >
        <div
          ref={textRef}
          className="overlay-text"
          onScroll={(e) => {
            const el = e.currentTarget;
            setFollow(el.scrollHeight - el.scrollTop - el.clientHeight <= 16);
          }}
        >
          {text}
          {!working && <span className="overlay-caret" />}
        </div>
        <div className="overlay-row">
          {working ? (
            <>
              <span className="overlay-spinner" />
              <span className="overlay-label">{spinnerLabel(s.kind)}</span>
            </>
          ) : (
            <>
              {dot}
              {s.ready ? <Meter overlay={overlay} ready /> : starting}
              {hasText && <span className="overlay-elapsed">{formatElapsed(s.elapsed)}</span>}
            </>
          )}
          <CancelButton onCancel={onCancel} />
        </div>
      </div>
    </div>
  );
}
