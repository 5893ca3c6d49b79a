import type { SealKind } from './todayRules';

const DOTS = Array.from({ length: 12 }, (_, i) => {
  const a = (i / 12) * 2 * Math.PI;
  return [11 + 9.2 * Math.cos(a), 11 + 9.2 * Math.sin(a)];
});

// One 22-pixel seal: a wax seal for a kept day (lilac with a plus for a frozen one), a coral
// ring for today, a dashed grey ring for a missed day.
export function DaySeal({ kind }: { kind: SealKind }) {
  if (kind === 'today')
    return (
      <svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true" data-seal={kind}>
        <circle cx="11" cy="11" r="8" fill="none" stroke="var(--color-coral)" strokeWidth="2" />
        <circle cx="11" cy="11" r="3" fill="var(--color-coral)" />
      </svg>
    );
  if (kind === 'missed')
    return (
      <svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true" data-seal={kind}>
        <circle cx="11" cy="11" r="8" fill="none" stroke="var(--color-mid-gray)" strokeWidth="1.5" strokeDasharray="3 3" />
      </svg>
    );
  const colour = kind === 'freeze' ? 'var(--color-lilac)' : 'var(--color-logo-primary)';
  return (
    <svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true" data-seal={kind}>
      {DOTS.map(([x, y], i) => (
        <circle key={i} cx={x} cy={y} r="1.3" fill={colour} />
      ))}
      <circle cx="11" cy="11" r="7" fill={colour} />
      {kind === 'kept' ? (
        <path d="M7.5 11.2 L10 13.6 L14.6 8.6" fill="none" stroke="var(--color-on-accent)" strokeWidth="1.8" strokeLinecap="round" />
      ) : (
        <path d="M11 7.5 V14.5 M7.5 11 H14.5" stroke="var(--color-on-accent)" strokeWidth="1.8" strokeLinecap="round" />
      )}
    </svg>
  );
}
