// The settings as a page finds them at its start: the language, theme, look, start decision and
// settings store of one page share one read. Reads after the start ask the backend again.
import { commands, type ResultEnvelope } from './commands';
import type { AppSettings } from './settingsStore';

export type SettingsRead = () => Promise<ResultEnvelope<AppSettings>>;

let first: Promise<ResultEnvelope<AppSettings>> | null = null;

export const readStartSettings: SettingsRead = () => (first ??= commands.getAppSettings());

export const readSettings: SettingsRead = () => commands.getAppSettings();

// For tests: the next start read asks again.
export function forgetStartSettings() {
  first = null;
}
