import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { listen } from '../../lib/transport';
import { useModelStore } from './modelStore';
import { modelDisplayDescription, modelDisplayName } from './modelTexts';
import { selectorText, shownStatus, statusAfterEvent, type ModelStateEvent, type SelectorStatus } from './selectorStatus';

const DOT: Record<SelectorStatus, string> = {
  ready: 'bg-[var(--color-logo-primary)]',
  loading: 'bg-yellow-400 animate-pulse',
  downloading: 'bg-[var(--color-logo-primary)] animate-pulse',
  verifying: 'bg-orange-400 animate-pulse',
  extracting: 'bg-orange-400 animate-pulse',
  error: 'bg-red-500',
  none: 'bg-red-500',
  unloaded: 'bg-gray-400',
};

// The footer's model status button, its drop-down of downloaded models and the download bars.
export function ModelSelector() {
  const { t, i18n } = useTranslation();
  const store = useModelStore();
  const [state, setState] = useState<{ status: SelectorStatus; error: string | null }>({ status: 'none', error: null });
  const [switchingTo, setSwitchingTo] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const current = store.currentModel;

  useEffect(() => {
    if (!current) {
      setState({ status: 'none', error: null });
      return;
    }
    let live = true;
    commands
      .getTranscriptionModelStatus()
      .then((r) => {
        if (live && r.status === 'ok') setState({ status: r.data === current ? 'ready' : 'unloaded', error: null });
      })
      .catch(() => live && setState({ status: 'error', error: t('modelSelector.failedCheck') }));
    return () => {
      live = false;
    };
  }, [current, t]);

  useEffect(() => {
    const subs = [
      listen<ModelStateEvent>('model-state-changed', (e) => {
        setState((s) => statusAfterEvent(s, e.payload, t('modelSelector.failedLoad')));
        if (e.payload?.event_type === 'loading_completed' || e.payload?.event_type === 'loading_failed') setSwitchingTo(null);
      }),
      listen<string>('model-download-complete', (e) => {
        const id = e.payload;
        if (typeof id !== 'string') return;
        setTimeout(async () => {
          try {
            if (await commands.isRecording()) return;
          } catch {
            // not known: select all the same
          }
          setSwitchingTo(id);
          setOpen(false);
          if (!(await useModelStore.getState().selectModel(id))) setSwitchingTo(null);
        }, 500);
      }),
    ];
    return () => subs.forEach((p) => void p.then((un) => un()));
  }, [t]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const named = store.getModel(switchingTo ?? current);
  const progress = Object.values(store.downloadProgress).map((p) => ({ id: p.model_id, percentage: p.percentage }));
  const sets = {
    verifying: Object.keys(store.verifyingModels),
    extracting: Object.keys(store.extractingModels),
    progress,
  };
  const shown = shownStatus({ status: state.status, ...sets });
  const text = selectorText({ ...state, ...sets, modelName: named ? modelDisplayName(i18n, named) : '' });
  const label = text.raw ?? t(text.key, text.values ?? {});
  const downloaded = store.models.filter((m) => m.is_downloaded);

  const choose = async (id: string) => {
    setOpen(false);
    setSwitchingTo(id);
    if (!(await store.selectModel(id))) {
      setSwitchingTo(null);
      setState({ status: 'error', error: t('modelSelector.failedSwitch') });
    }
  };

  return (
    <div className="flex min-w-0 items-center gap-3" ref={box}>
      <div className="relative">
        <button
          type="button"
          className="footer-button"
          data-testid="model-selector"
          data-status={shown}
          title={t('modelSelector.tooltip', { status: label })}
          aria-haspopup="listbox"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <span className={`inline-block h-2 w-2 shrink-0 rounded-full ${DOT[shown]}`} aria-hidden="true" />
          <span className="truncate">{label}</span>
        </button>
        {open && (
          <div className="dropdown-panel dropdown-up" role="listbox" aria-label={t('sidebar.models')}>
            {downloaded.length === 0 && <div className="dropdown-empty">{t('modelSelector.noModelsAvailable')}</div>}
            {downloaded.map((m) => {
              const active = m.id === (switchingTo ?? current);
              return (
                <div
                  key={m.id}
                  role="option"
                  aria-selected={active}
                  tabIndex={0}
                  className="dropdown-option"
                  onClick={() => void choose(m.id)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      void choose(m.id);
                    }
                  }}
                >
                  <div className="flex items-center gap-1.5">
                    <span className="font-medium">{modelDisplayName(i18n, m)}</span>
                    {m.is_custom && <span className="chip">{t('modelSelector.custom')}</span>}
                    {m.supports_streaming && <span className="chip">{t('modelSelector.streaming')}</span>}
                    {active && <span className="chip chip-accent">{t('modelSelector.active')}</span>}
                  </div>
                  <div className="text-xs text-[var(--color-mid-gray)]">{modelDisplayDescription(i18n, m)}</div>
                </div>
              );
            })}
          </div>
        )}
      </div>
      <DownloadProgress />
    </div>
  );
}

// Fixed English on purpose: short status marks beside the footer button.
function DownloadProgress() {
  const progress = useModelStore((s) => s.downloadProgress);
  const stats = useModelStore((s) => s.downloadStats);
  const list = Object.values(progress);
  if (list.length === 0) return null;
  const clamp = (p: number) => Math.min(100, Math.max(0, Math.round(p)));
  if (list.length === 1) {
    const p = list[0];
    const speed = stats[p.model_id]?.speed ?? 0;
    return (
      <div className="flex items-center gap-2 text-xs" data-testid="download-progress">
        <div className="progress-bar w-20"><span style={{ width: `${clamp(p.percentage)}%` }} /></div>
        <span className="font-mono">{clamp(p.percentage)}%</span>
        <span>{speed > 0 ? `${speed.toFixed(1)}MB/s` : 'Downloading...'}</span>
      </div>
    );
  }
  return (
    <div className="flex items-center gap-1.5 text-xs" data-testid="download-progress">
      {list.map((p) => (
        <div key={p.model_id} className="progress-bar w-8" title={`${clamp(p.percentage)}%`}>
          <span style={{ width: `${clamp(p.percentage)}%` }} />
        </div>
      ))}
      <span>{list.length} downloading...</span>
    </div>
  );
}
