// The footer's update control: its text, whether it is a button and what a press does.
export interface UpdateState {
  enabled: boolean;
  checking: boolean;
  available: boolean;
  upToDate: boolean;
  installing: boolean;
  progress: number;
  // The last asked-for check could not reach the update server.
  unreachable?: boolean;
}

export function updateText(s: UpdateState): { key: string; values?: Record<string, unknown> } {
  if (!s.enabled) return { key: 'footer.updateCheckingDisabled' };
  if (s.installing) {
    if (s.progress > 0 && s.progress < 100) return { key: 'footer.downloading', values: { progress: String(s.progress).padStart(3, ' ') } };
    return { key: s.progress >= 100 ? 'footer.installing' : 'footer.preparing' };
  }
  if (s.checking) return { key: 'footer.checkingUpdates' };
  if (s.unreachable && !s.available) return { key: 'firstRun.update.unreachable' };
  if (s.upToDate) return { key: 'footer.upToDate' };
  if (s.available) return { key: 'footer.updateAvailableShort' };
  return { key: 'footer.checkForUpdates' };
}

export const updateIsButton = (s: UpdateState) =>
  s.enabled && !s.checking && !s.installing && (s.available || !s.upToDate);

export function installProgress(received: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((received / total) * 100));
}

// The installer address for Windows from the raw manifest, or null.
export function installerAddress(platformName: string, arch: string, raw: unknown): string | null {
  if (platformName !== 'windows') return null;
  const url = (raw as { platforms?: Record<string, { url?: unknown }> } | null)?.platforms?.[`windows-${arch}-nsis`]?.url;
  return typeof url === 'string' ? url : null;
}
