import { MascotPortrait } from './MascotPortrait';

// A dashed box with the mascot's head above a short handwritten text.
export function EmptyStateBox({ text, compact = false, testId }: { text: string; compact?: boolean; testId?: string }) {
  return (
    <div className={`empty-state ${compact ? 'empty-state-compact' : ''}`} data-testid={testId}>
      <MascotPortrait head size={compact ? 40 : 64} />
      <p className="font-hand m-0 text-center">{text}</p>
    </div>
  );
}
