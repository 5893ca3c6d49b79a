// The platform's file services the pages use: the open and save dialogs, and reading a file's
// bytes by path. Each is a platform call that the permission table grants to the window.
import { invoke } from './transport';

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The chosen path, or null when the dialog was cancelled.
export async function saveDialog(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  const answer = await invoke('plugin:dialog|save', options);
  return typeof answer === 'string' && answer ? answer : null;
}

// The chosen paths (none when cancelled).
export async function openDialog(options: { multiple?: boolean; filters?: FileFilter[] }): Promise<string[]> {
  const answer = await invoke('plugin:dialog|open', options);
  if (typeof answer === 'string') return answer ? [answer] : [];
  return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === 'string') : [];
}

export async function readFileBytes(path: string): Promise<Uint8Array> {
  const answer = await invoke('plugin:fs|read_file', { path });
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  if (typeof answer === 'string') return Uint8Array.from(atob(answer), (c) => c.charCodeAt(0));
  throw new Error('unreadable file answer');
}
