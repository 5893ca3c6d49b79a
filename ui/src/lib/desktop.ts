// Platform services of the Files, Debug and About pages: the file pickers, dropped files, the
// log-record event, resource paths, opening a path and the page's clipboard.
import { invoke, listen, type Unlisten } from './transport';

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The chosen path, or null when the picker was cancelled.
export async function openFileDialog(filters: FileFilter[]): Promise<string | null> {
  const answer = await invoke<string | string[] | null>('plugin:dialog|open', { multiple: false, directory: false, filters });
  if (Array.isArray(answer)) return answer[0] ?? null;
  return typeof answer === 'string' && answer ? answer : null;
}

export async function saveFileDialog(defaultPath: string, filters: FileFilter[]): Promise<string | null> {
  const answer = await invoke<string | null>('plugin:dialog|save', { defaultPath, filters });
  return typeof answer === 'string' && answer ? answer : null;
}

// Files dropped on the calling window: the host hands over their paths.
export function onFileDrop(handler: (paths: string[]) => void): Promise<Unlisten> {
  return listen<{ paths?: unknown }>('window-file-drop', (e) => {
    const paths = Array.isArray(e.payload?.paths) ? e.payload.paths.filter((p): p is string => typeof p === 'string') : [];
    if (paths.length > 0) handler(paths);
  });
}

export interface LogRecord {
  level: number;
  message: string;
}

export function onLogRecord(handler: (r: LogRecord) => void): Promise<Unlisten> {
  return listen<LogRecord>('log://log', (e) => {
    const p = e.payload as Partial<LogRecord> | null;
    handler({ level: typeof p?.level === 'number' ? p.level : 0, message: String(p?.message ?? '') });
  });
}

// A file name inside the application's resource folder as a full path.
export const resolveResource = (name: string) =>
  invoke<string>('plugin:path|resolve_directory', { directory: 'Resource', path: name });

export const openPath = (path: string) => invoke<void>('plugin:opener|open_path', { path });

export async function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error('no clipboard');
  await navigator.clipboard.writeText(text);
}
