import { describe, expect, it } from 'vitest';
import { nextStep, timesFaster } from './onboardingRules';

describe('onboarding steps', () => {
  it('moves forward only; a returning user sees only the permissions', () => {
    expect(['accessibility', 'model', 'formatter', 'typing'].map((s) => nextStep(s as never, false))).toEqual(['model', 'formatter', 'typing', 'done']);
    expect(nextStep('accessibility', true)).toBe('done');
  });
  it.each([[50, 3], [200, 1], [150, 1], [40, 3.8], [1000, 1]])('%s wpm is %sx', (wpm, times) => {
    expect(timesFaster(wpm)).toBe(times);
  });
});
