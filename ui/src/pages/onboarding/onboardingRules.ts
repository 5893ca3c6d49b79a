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
