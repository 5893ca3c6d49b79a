// The recording overlay page: drawn entirely from backend events.
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import '../styles/overlay.css';
import { i18n, syncInterfaceLanguage, systemLocale } from '../i18n';
import { readStartSettings } from '../lib/startSettings';
import { commands } from '../lib/commands';
import { listen } from '../lib/transport';
import { currentWindow } from '../lib/platformWindow';
import { applyStoredTheme, applyTheme, syncThemeFromSettings } from '../lib/theme';
import { createDrag, createOverlayStore, runElapsedClock } from './overlayState';
import { RecordingOverlay } from './RecordingOverlay';
import { followCardShape } from './cardShape';

(globalThis as { __TIVOK_WINDOW__?: string }).__TIVOK_WINDOW__ = 'recording_overlay';

applyStoredTheme();
void syncThemeFromSettings(readStartSettings);
void syncInterfaceLanguage(i18n, systemLocale, readStartSettings);
void listen<string>('theme-changed', (e) => applyTheme(e.payload));

const overlay = createOverlayStore({
  syncLanguage: () => syncInterfaceLanguage(),
  readPosition: async () => {
    const r = await commands.getAppSettings();
    if (r.status !== 'ok') throw new Error(String(r.error));
    return r.data?.overlay_position;
  },
});

const drag = createDrag({
  startDragging: () => currentWindow.startDragging(),
  outerPosition: () => currentWindow.outerPosition(),
  outerSize: () => currentWindow.outerSize(),
  scaleFactor: () => currentWindow.scaleFactor(),
  report: (x, y, w, h) => commands.setOverlayDraggedPosition(x, y, w, h),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

void listen('show-overlay', (e) => void overlay.show(e.payload));
void listen('hide-overlay', () => overlay.hide());
void listen('recording-ready', () => overlay.recordingReady());
void listen('mic-level', (e) => overlay.micLevel(e.payload));
void listen('language-tag', (e) => overlay.languageTag(e.payload));
void listen('overlay-notice', (e) => overlay.notice(e.payload));
void listen<{ committed?: string; tentative?: string }>('stream-text-event', (e) => overlay.streamText(e.payload));
void listen<{ phase?: 'listening' | 'working'; kind?: 'transcribing' | 'polishing' }>('stream-phase-event', (e) =>
  overlay.streamPhase(e.payload),
);
void currentWindow.onMoved(() => drag.moved()).catch(() => undefined);
runElapsedClock(overlay, {
  setTimer: (fn, ms) => setInterval(fn, ms),
  clearTimer: (h) => clearInterval(h as ReturnType<typeof setInterval>),
});

const root = document.getElementById('root')!;
followCardShape(root, (r) => commands.setOverlayShape(r.x, r.y, r.width, r.height, r.radius));

createRoot(root).render(
  <I18nextProvider i18n={i18n}>
    <RecordingOverlay overlay={overlay} onPress={() => void drag.press()} onCancel={() => void commands.cancelOperation()} />
  </I18nextProvider>,
);

