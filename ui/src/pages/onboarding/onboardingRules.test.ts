import { describe, expect, it } from 'vitest';
import { nextStep, onboardingActive, rootView, timesFaster, type PreviewStep, type Step } from './onboardingRules';

describe('onboarding steps', () => {
  it('moves forward only; a returning user sees only the permissions', () => {
    expect(['accessibility', 'model', 'formatter', 'typing'].map((s) => nextStep(s as never, false))).toEqual(['model', 'formatter', 'typing', 'done']);
    expect(nextStep('accessibility', true)).toBe('done');
  });
  it.each([[50, 3], [200, 1], [150, 1], [40, 3.8], [1000, 1]])('%s wpm is %sx', (wpm, times) => {
    expect(timesFaster(wpm)).toBe(times);
  });
});

describe('what the main window shows', () => {
  it.each<[Step | null, PreviewStep | null, string, boolean]>([
    [null, null, 'nothing', false],
    // A preview asked for before the decision waits for it.
    [null, 'model', 'nothing', false],
    ['done', null, 'main', false],
    ['model', null, 'onboarding:model', true],
    ['typing', null, 'onboarding:typing', true],
    ['done', 'accessibility', 'preview:accessibility', true],
    ['done', 'model', 'preview:model', true],
    // The preview stands in place of a real step too, which it leaves as it was.
    ['formatter', 'accessibility', 'preview:accessibility', true],
  ])('step %s with preview %s shows %s', (step, preview, shown, marked) => {
    const view = rootView(step, preview);
    expect('step' in view ? `${view.kind}:${view.step}` : view.kind).toBe(shown);
    expect(onboardingActive(view)).toBe(marked);
  });
});
