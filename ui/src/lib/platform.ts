// The platform services the main page uses by role: the application's version, the updater,
// restarting, the system's opener, the yes/no question and the main window's focus. Each is a
// platform call that the permission table grants to the calling window.
import { invoke, listen, type Unlisten } from './transport';

export interface UpdateInfo {
  version: string;
  rawJson: Record<string, unknown>;
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export interface AskOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

export interface Platform {
  appVersion(): Promise<string>;
  checkUpdate(): Promise<UpdateInfo | null>;
  // Downloads and installs the update the last check found; progress arrives through `onProgress`.
  downloadAndInstall(onProgress: (p: UpdateProgress) => void): Promise<void>;
  relaunch(): Promise<void>;
  openUrl(url: string): Promise<void>;
  ask(message: string, options: AskOptions): Promise<boolean>;
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
}

const httpPlatform: Platform = {
  appVersion: () => invoke<string>('plugin:app|version'),
  async checkUpdate() {
    const answer = await invoke<UpdateInfo | null>('plugin:updater|check');
    return answer && typeof answer === 'object' ? answer : null;
  },
  async downloadAndInstall(onProgress) {
    const un = await listen<UpdateProgress>('updater-download-progress', (e) => onProgress(e.payload));
    try {
      await invoke('plugin:updater|download_and_install');
    } finally {
      un();
    }
  },
  relaunch: () => invoke<void>('plugin:process|restart'),
  openUrl: (url) => invoke<void>('plugin:opener|open_url', { url }),
  ask: async (message, options) => (await invoke<boolean>('plugin:dialog|ask', { message, ...options })) === true,
  isVisible: async () => (await invoke<boolean>('plugin:window|is_visible')) === true,
  isFocused: async () => (await invoke<boolean>('plugin:window|is_focused')) === true,
  onFocusChanged: (handler) => listen<boolean>('window-focus-changed', (e) => handler(e.payload === true)),
};

let current: Platform = httpPlatform;

export const platform = (): Platform => current;

export function setPlatform(p: Platform | null) {
  current = p ?? httpPlatform;
}

// Build constants of the product's web site.
export const DOWNLOAD_PAGE = 'https://tivok.app/download';
export const SECURE_INPUT_HELP = 'https://tivok.app/help/secure-input';
