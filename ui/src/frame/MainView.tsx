import { lazy, Suspense, useEffect, useRef, useState, type ComponentType } from 'react';
import {
  BookOpen, ChartColumn, Cpu, Feather, FileAudio, FlaskConical, History, Info, Mic, Settings, Sparkles, WandSparkles,
} from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useSettingsStore } from '../lib/settingsStore';
import { listen } from '../lib/transport';
import { TodayPage } from '../pages/today/TodayPage';
import type { OnboardingPreview } from '../pages/debug/DebugPage';
import { Celebration } from '../pages/stats/Celebration';
import { LanguageModelDialog } from '../pages/models/LanguageModelDialog';
import { AnalyticsPrompt } from './AnalyticsPrompt';
import { WhatsNewDialog } from './WhatsNewDialog';
import { ErrorBoundary } from './ErrorBoundary';
import { Footer } from './Footer';
import { SecureInputBanner } from './SecureInputBanner';
import { pageFor, visibleSections, type SectionId, type SectionInfo } from './sections';

const ICONS: Record<SectionId, ComponentType<{ size?: number; 'aria-hidden'?: boolean }>> = {
  today: Feather, history: History, dictionary: BookOpen, files: FileAudio, formatting: WandSparkles, stats: ChartColumn,
  models: Cpu, general: Mic, advanced: Settings, postprocessing: Sparkles, debug: FlaskConical, about: Info,
};

// Today is the page a start shows; every other page is fetched when its section is first opened.
const ModelsPage = lazy(() => import('../pages/models/ModelsPage').then((m) => ({ default: m.ModelsPage })));
const GeneralPage = lazy(() => import('../pages/general/GeneralPage').then((m) => ({ default: m.GeneralPage })));
const StatsPage = lazy(() => import('../pages/stats/StatsPage').then((m) => ({ default: m.StatsPage })));
const FormattingPage = lazy(() => import('../pages/formatting/FormattingPage').then((m) => ({ default: m.FormattingPage })));
const HistoryPage = lazy(() => import('../pages/history/HistoryPage').then((m) => ({ default: m.HistoryPage })));
const DictionaryPage = lazy(() => import('../pages/dictionary/DictionaryPage').then((m) => ({ default: m.DictionaryPage })));
const FilesPage = lazy(() => import('../pages/files/FilesPage').then((m) => ({ default: m.FilesPage })));
const AdvancedPage = lazy(() => import('../pages/advanced/AdvancedPage').then((m) => ({ default: m.AdvancedPage })));
const DebugPage = lazy(() => import('../pages/debug/DebugPage').then((m) => ({ default: m.DebugPage })));
const AboutPage = lazy(() => import('../pages/about/AboutPage').then((m) => ({ default: m.AboutPage })));
const CloudAiPage = lazy(() => import('../pages/cloudai/CloudAiPage').then((m) => ({ default: m.CloudAiPage })));

// Sections whose pages are still to come show their title only.
function TitleOnlyPage({ id }: { id: SectionId }) {
  const { t } = useTranslation();
  const info = visibleSections({ debug_mode: true, post_process_enabled: true });
  const entry = [...info.upper, ...info.lower].find((s) => s.id === id);
  return (
    <div className="page" data-page={id}>
      <h2 className="page-title">{entry ? t(entry.labelKey) : id}</h2>
    </div>
  );
}

function SectionPage({ active, preview }: { active: string; preview?: OnboardingPreview }) {
  const page = pageFor(active);
  if (page === 'models') return <ModelsPage />;
  if (page === 'about') return <AboutPage />;
  if (page === 'general') return <GeneralPage />;
  if (page === 'stats') return <StatsPage />;
  if (page === 'formatting') return <FormattingPage />;
  if (page === 'today') return <TodayPage />;
  if (page === 'history') return <HistoryPage />;
  if (page === 'dictionary') return <DictionaryPage />;
  if (page === 'files') return <FilesPage />;
  if (page === 'advanced') return <AdvancedPage />;
  if (page === 'debug') return <DebugPage preview={preview} />;
  if (page === 'postprocessing') return <CloudAiPage />;
  return <TitleOnlyPage id={page} />;
}

export function MainView({ initialSection = 'today', preview }: { initialSection?: string; preview?: OnboardingPreview }) {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const [active, setActive] = useState(initialSection);
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => setActive((current) => (current === 'today' ? initialSection : current)), [initialSection]);

  useEffect(() => {
    const take = (id: unknown) => {
      if (typeof id === 'string') setActive(id);
    };
    const sub = listen<unknown>('open-section', (e) => take(e.payload));
    const onPage = (e: Event) => take((e as CustomEvent).detail);
    window.addEventListener('tivok-open-section', onPage);
    return () => {
      void sub.then((un) => un());
      window.removeEventListener('tivok-open-section', onPage);
    };
  }, []);

  useEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
  }, [active]);

  const { upper, lower } = visibleSections(settings);
  const entry = (s: SectionInfo) => {
    const Icon = ICONS[s.id];
    const label = t(s.labelKey);
    const current = s.id === active;
    return (
      <button
        key={s.id}
        type="button"
        className={`nav-entry ${current ? 'nav-selected' : ''}`}
        data-section={s.id}
        data-tip={label}
        aria-current={current ? 'page' : undefined}
        onClick={() => setActive(s.id)}
      >
        <Icon size={16} aria-hidden={true} />
        <span>{label}</span>
      </button>
    );
  };

  return (
    <div className="main-frame select-none">
      <div className="main-row">
        <aside className="app-sidebar">
          <h1 className="font-display app-title">Tivok Derizur</h1>
          <nav className="nav-upper">{upper.map(entry)}</nav>
          <nav className="nav-lower">{lower.map(entry)}</nav>
        </aside>
        <main className="main-content" ref={scroller}>
          <div className="content-column">
            <SecureInputBanner />
            {/* One boundary per section: a page left while it still loads is gone, not kept hidden. */}
            <Suspense key={active} fallback={null}>
              <SectionPage active={active} preview={preview} />
            </Suspense>
          </div>
        </main>
      </div>
      <Footer />
      <ErrorBoundary name="What's New">
        <WhatsNewDialog />
      </ErrorBoundary>
      <ErrorBoundary name="Celebration">
        <Celebration />
      </ErrorBoundary>
      <ErrorBoundary name="AnalyticsPrompt">
        <AnalyticsPrompt />
      </ErrorBoundary>
      <ErrorBoundary name="LanguageModelDialog">
        <LanguageModelDialog />
      </ErrorBoundary>
    </div>
  );
}
