// The onboarding's order of steps and its few sums.
export type Step = 'accessibility' | 'model' | 'formatter' | 'typing' | 'done';

export function nextStep(step: Step, completedBefore: boolean): Step {
  if (step === 'accessibility') return completedBefore ? 'done' : 'model';
  if (step === 'model') return 'formatter';
  if (step === 'formatter') return 'typing';
  return 'done';
}

// How much faster dictating is than typing at `wpm`, against 150 spoken words a minute.
export const timesFaster = (wpm: number) => Math.max(1, Math.round((150 / wpm) * 10) / 10);

// The two screens the Debug page can preview.
export type PreviewStep = 'accessibility' | 'model';

export type RootView =
  | { kind: 'nothing' }
  | { kind: 'main' }
  | { kind: 'onboarding'; step: Exclude<Step, 'done'> }
  | { kind: 'preview'; step: PreviewStep };

// What the main window shows: nothing before the start decision, a preview over whatever else is
// there, otherwise the onboarding step or the main view.
export function rootView(step: Step | null, preview: PreviewStep | null): RootView {
  if (step === null) return { kind: 'nothing' };
  if (preview) return { kind: 'preview', step: preview };
  return step === 'done' ? { kind: 'main' } : { kind: 'onboarding', step };
}

// The page's root carries the onboarding mark while a step before "done" or a preview is shown.
export const onboardingActive = (view: RootView) => view.kind === 'onboarding' || view.kind === 'preview';
