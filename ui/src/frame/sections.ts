// The main window's sections: sidebar order, groups and when each entry shows.
import type { AppSettings } from '../lib/settingsStore';

export type SectionId =
  | 'today' | 'history' | 'dictionary' | 'files' | 'formatting' | 'stats' | 'models'
  | 'general' | 'advanced' | 'postprocessing' | 'debug' | 'about';

export interface SectionInfo {
  id: SectionId;
  labelKey: string;
  lower: boolean;
  shown: (settings: AppSettings | null) => boolean;
}

const always = () => true;

export const SECTIONS: readonly SectionInfo[] = [
  { id: 'today', labelKey: 'sidebar.today', lower: false, shown: always },
  { id: 'history', labelKey: 'sidebar.history', lower: false, shown: always },
  { id: 'dictionary', labelKey: 'sidebar.dictionary', lower: false, shown: always },
  { id: 'files', labelKey: 'sidebar.files', lower: false, shown: always },
  { id: 'formatting', labelKey: 'sidebar.formatting', lower: false, shown: always },
  { id: 'stats', labelKey: 'sidebar.stats', lower: false, shown: always },
  { id: 'models', labelKey: 'sidebar.models', lower: false, shown: always },
  { id: 'general', labelKey: 'sidebar.general', lower: true, shown: always },
  { id: 'advanced', labelKey: 'sidebar.advanced', lower: true, shown: always },
  { id: 'postprocessing', labelKey: 'sidebar.postProcessing', lower: true, shown: (s) => s?.post_process_enabled === true },
  { id: 'debug', labelKey: 'sidebar.debug', lower: true, shown: (s) => s?.debug_mode === true },
  { id: 'about', labelKey: 'sidebar.about', lower: true, shown: always },
];

export function visibleSections(settings: AppSettings | null) {
  const shown = SECTIONS.filter((s) => s.shown(settings));
  return { upper: shown.filter((s) => !s.lower), lower: shown.filter((s) => s.lower) };
}

// The page an active section shows: a known id its own page, anything else the General page.
export function pageFor(active: string): SectionId {
  return SECTIONS.some((s) => s.id === active) ? (active as SectionId) : 'general';
}

// Ctrl or Cmd with Shift and D toggles debug mode.
export const isDebugChord = (e: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) =>
  e.shiftKey && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'd';
