import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ToastArea } from '../components/ToastArea';
import { languageDirection } from '../i18n/languages';
import { commands } from '../lib/commands';
import { useSettingsStore } from '../lib/settingsStore';
import { announcePageReady } from '../lib/platformWindow';
import { readStartSettings } from '../lib/startSettings';
import { platformName } from '../lib/theme';
import { MainView } from '../frame/MainView';
import { subscribeEventToasts } from '../frame/eventToasts';
import { isDebugChord } from '../frame/sections';
import { useModelStore } from '../pages/models/modelStore';
import { OnboardingPreview, OnboardingStep } from '../pages/onboarding/Onboarding';
import { nextStep, onboardingActive, rootView, type PreviewStep, type Step } from '../pages/onboarding/onboardingRules';

// Work done once per page when the main view is reached: arm key synthesis and the shortcuts and
// read the device lists. The main view opens on Today, also right after the onboarding.
async function reachDone(completedBefore: boolean) {
  const s = useSettingsStore.getState();
  await Promise.all([
    Promise.all([commands.initializeKeySynthesis(), commands.initializeShortcuts()]).catch((e) => console.error('Failed to initialize:', e)),
    s.refreshAudioDevices(),
    s.refreshOutputDevices(),
  ]);
  if (!completedBefore) commands.trackUiEvent('onboarding_completed', null).catch(() => {});
}

// Completed only when the settings answer says so; a failed read starts the onboarding.
async function decideStart(): Promise<{ step: Step; completedBefore: boolean }> {
  try {
    const r = await readStartSettings();
    if (r.status === 'ok' && r.data?.onboarding_completed === true) return { step: 'done', completedBefore: true };
  } catch (e) {
    console.error('Failed to check onboarding status:', e);
  }
  return { step: 'accessibility', completedBefore: false };
}

// The start decision is asked for once per page, as early as the script runs, beside the
// interface language, so that the first frame does not wait for two answers in a row.
let startDecision: Promise<{ step: Step; completedBefore: boolean }> | null = null;
// The decision once it has come, so that a root drawn after it starts with it.
let decided: { step: Step; completedBefore: boolean } | null = null;
export function beginStartDecision() {
  startDecision ??= decideStart().then((d) => (decided = d));
  return startDecision;
}

// The top of the main page: the toast area, the debug chord and the main view.
export function MainRoot() {
  const { t, i18n } = useTranslation();
  const [dir, setDir] = useState(languageDirection(i18n.language));
  const isLoading = useSettingsStore((s) => s.isLoading);
  const initialize = useSettingsStore((s) => s.initialize);
  const [step, setStep] = useState<Step | null>(decided?.step ?? null);
  const [preview, setPreview] = useState<PreviewStep | null>(null);
  const view = rootView(step, preview);
  const marked = onboardingActive(view);
  const completedBefore = useRef(decided?.completedBefore ?? false);
  const done = useRef(false);

  useEffect(() => {
    void initialize();
    void useModelStore.getState().initialize();
  }, [initialize]);

  // The root is in the document: the window may appear.
  useEffect(() => announcePageReady(), []);

  // Decided before this root was drawn: it started with the decision, and steps only move forward.
  useEffect(() => {
    if (step !== null) return;
    void beginStartDecision().then((d) => {
      completedBefore.current = d.completedBefore;
      setStep((s) => s ?? d.step);
    });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (step !== 'done' || done.current) return;
    done.current = true;
    void reachDone(completedBefore.current);
  }, [step]);

  useEffect(() => {
    const root = document.documentElement;
    if (marked) root.setAttribute('data-onboarding-active', '');
    else root.removeAttribute('data-onboarding-active');
  }, [marked]);

  useEffect(() => subscribeEventToasts(t, platformName()), [t]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isDebugChord(e)) return;
      e.preventDefault();
      const store = useSettingsStore.getState();
      void store.updateSetting('debug_mode', !(store.settings?.debug_mode === true));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    const onChange = (lng: string) => setDir(languageDirection(lng));
    i18n.on('languageChanged', onChange);
    return () => i18n.off('languageChanged', onChange);
  }, [i18n]);

  return (
    <div className="main-view" dir={dir} data-loading={isLoading}>
      <ToastArea dir={dir} />
      {/* The main view stays behind a preview, so leaving it returns to the same page. */}
      {step === 'done' && (
        <div style={{ display: view.kind === 'preview' ? 'none' : 'contents' }}>
          <MainView preview={setPreview} />
        </div>
      )}
      {view.kind === 'onboarding' && (
        <OnboardingStep key={view.step} step={view.step} onComplete={() => setStep((s) => (s && s !== 'done' ? nextStep(s, completedBefore.current) : s))} />
      )}
      {view.kind === 'preview' && <OnboardingPreview key={view.step} step={view.step} onExit={() => setPreview(null)} />}
    </div>
  );
}
