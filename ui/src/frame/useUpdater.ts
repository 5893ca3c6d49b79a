// The footer's update checks and install, on the framework's updater.
import { useCallback, useEffect, useRef, useState } from 'react';
import { commands } from '../lib/commands';
import { DOWNLOAD_PAGE, platform } from '../lib/platform';
import { useSettingsStore } from '../lib/settingsStore';
import { listen } from '../lib/transport';
import { platformName } from '../lib/theme';
import { installerAddress, installProgress, type UpdateState } from './updateControl';

function architecture(): string {
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent.toLowerCase() : '';
  return ua.includes('arm64') || ua.includes('aarch64') ? 'aarch64' : 'x86_64';
}

export function useUpdater() {
  const settings = useSettingsStore((s) => s.settings);
  const locked = useSettingsStore((s) => s.updateChecksLocked);
  const ready = settings !== null && locked !== null;
  const enabled = ready && settings?.update_checks_enabled === true && locked === false;
  const [state, setState] = useState({ checking: false, available: false, upToDate: false, installing: false, progress: 0, unreachable: false });
  const [manualOpen, setManualOpen] = useState(false);
  const [downloadUrl, setDownloadUrl] = useState(DOWNLOAD_PAGE);
  const [installerKnown, setInstallerKnown] = useState(false);
  const checkingRef = useRef(false);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const check = useCallback(async (asked: boolean) => {
    if (!enabledRef.current || checkingRef.current) return;
    checkingRef.current = true;
    setState((s) => ({ ...s, checking: true, unreachable: false }));
    try {
      const update = await platform().checkUpdate();
      if (update) {
        const installer = installerAddress(platformName(), architecture(), update.rawJson);
        setDownloadUrl(installer ?? DOWNLOAD_PAGE);
        setInstallerKnown(installer !== null);
        setState((s) => ({ ...s, available: true, upToDate: false }));
      } else {
        setState((s) => ({ ...s, available: false, upToDate: asked ? true : s.upToDate }));
        if (asked) {
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setState((s) => ({ ...s, upToDate: false })), 3000);
        }
      }
    } catch (e) {
      console.error('Failed to check for updates:', e);
      // Asked for: the footer says the server could not be reached until the next check.
      if (asked) setState((s) => ({ ...s, unreachable: true }));
    } finally {
      checkingRef.current = false;
      setState((s) => ({ ...s, checking: false }));
    }
  }, []);

  useEffect(() => {
    if (!ready) return;
    if (!enabled) {
      if (timer.current) clearTimeout(timer.current);
      setState((s) => ({ ...s, checking: false, available: false, upToDate: false, unreachable: false }));
      return;
    }
    void check(false);
    const sub = listen('check-for-updates', () => void check(true));
    return () => void sub.then((un) => un());
  }, [ready, enabled, check]);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const install = useCallback(async () => {
    if (!enabledRef.current) return;
    try {
      if (await commands.isPortable()) {
        setManualOpen(true);
        return;
      }
    } catch (e) {
      console.error('Failed to check portable mode:', e);
    }
    let received = 0;
    let total = 0;
    setState((s) => ({ ...s, installing: true, progress: 0 }));
    try {
      const update = await platform().checkUpdate();
      if (!update) {
        console.log('No update available during install attempt');
        return;
      }
      await platform().downloadAndInstall((p) => {
        if (p.event === 'Started') {
          received = 0;
          total = p.data?.contentLength ?? 0;
        } else if (p.event === 'Progress') {
          received += p.data.chunkLength;
          setState((s) => ({ ...s, progress: installProgress(received, total) }));
        }
      });
      await platform().relaunch();
    } catch (e) {
      console.error('Failed to install update:', e);
    } finally {
      setState((s) => ({ ...s, installing: false, progress: 0 }));
    }
  }, []);

  const control: UpdateState = { enabled, ...state };
  return { control, check, install, manualOpen, setManualOpen, downloadUrl, installerKnown };
}
