// Theme and look of a page: applied from local storage before the first frame, then from settings.
import { readSettings, type SettingsRead } from './startSettings';

export type Theme = 'system' | 'light' | 'dark';
export type Look = 'diary' | 'ink';

const THEME_KEY = 'kelvo.theme';
const LOOK_KEY = 'tivok.look';

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string) {
  try {
    storage()?.setItem(key, value);
  } catch {
    // a page without storage keeps its look for this run only
  }
}

export const normaliseTheme = (v: unknown): Theme => (v === 'light' || v === 'dark' || v === 'system' ? v : 'system');
export const normaliseLook = (v: unknown): Look => (v === 'ink' || v === 'diary' ? v : 'diary');

export function applyTheme(value: unknown, root: HTMLElement = document.documentElement): Theme {
  const theme = normaliseTheme(value);
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  write(THEME_KEY, theme);
  return theme;
}

export function applyLook(value: unknown, root: HTMLElement = document.documentElement): Look {
  const look = normaliseLook(value);
  root.setAttribute('data-look', look);
  write(LOOK_KEY, look);
  return look;
}

export const applyStoredTheme = () => applyTheme(read(THEME_KEY));
export const applyStoredLook = () => applyLook(read(LOOK_KEY));

export async function syncThemeFromSettings(read: SettingsRead = readSettings): Promise<void> {
  try {
    const r = await read();
    if (r.status === 'ok') applyTheme(r.data?.theme ?? 'system');
  } catch (e) {
    console.error('Failed to sync theme from settings:', e);
  }
}

export async function syncLookFromSettings(read: SettingsRead = readSettings): Promise<void> {
  try {
    const r = await read();
    if (r.status === 'ok') applyLook(r.data?.look ?? 'diary');
  } catch (e) {
    console.error('Failed to sync look from settings:', e);
  }
}

// The platform name of the OS the page runs on.
export function platformName(): string {
  const p = (typeof navigator !== 'undefined' ? navigator.platform : '').toLowerCase();
  if (p.includes('mac')) return 'macos';
  if (p.includes('win')) return 'windows';
  return 'linux';
}
