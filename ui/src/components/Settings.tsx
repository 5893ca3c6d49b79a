import type { ReactNode } from 'react';
import { Info, Loader2, RotateCcw } from 'lucide-react';

// The shared settings controls: a group of rows, a row, a toggle and a reset button.
export function SettingsGroup({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1.5" aria-label={title}>
      <h3 className="group-title">{title}</h3>
      {description && <p className="page-description text-sm">{description}</p>}
      <div className="settings-group">{children}</div>
    </section>
  );
}

export function SettingRow({
  title, description, inlineDescription = false, disabled = false, children, stacked = false, testId, alert,
}: {
  title: string;
  description?: string;
  inlineDescription?: boolean;
  disabled?: boolean;
  children?: ReactNode;
  stacked?: boolean;
  testId?: string;
  alert?: string;  // a problem with the setting, shown under its title
}) {
  return (
    <div className={`settings-row ${stacked ? 'settings-row-stacked' : ''}`} data-testid={testId}>
      <div className="settings-row-text min-w-0">
        <span className={`settings-row-title flex items-center gap-1 ${disabled ? 'opacity-50' : ''}`}>
          {title}
          {description && !inlineDescription && (
            <span title={description} aria-label={description} role="img">
              <Info size={13} className="text-[var(--color-mid-gray)]" aria-hidden="true" />
            </span>
          )}
        </span>
        {description && inlineDescription && <span className="settings-row-description">{description}</span>}
        {alert && <span className="text-[13px] leading-[18px] text-[var(--color-error)]" role="alert">{alert}</span>}
      </div>
      {children && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

export function Toggle({ checked, onChange, disabled, busy, label }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; busy?: boolean; label: string }) {
  return (
    <span className="flex items-center gap-1.5">
      {busy && <Loader2 size={13} className="animate-spin" aria-hidden="true" />}
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled || busy}
        className={`toggle ${checked ? 'toggle-on' : ''}`}
        onClick={() => onChange(!checked)}
      >
        <span className="toggle-knob" />
      </button>
    </span>
  );
}

export function ResetButton({ onClick, disabled, label }: { onClick: () => void; disabled?: boolean; label: string }) {
  return (
    <button type="button" className="icon-button" onClick={onClick} disabled={disabled} aria-label={label} title={label}>
      <RotateCcw size={13} aria-hidden="true" />
    </button>
  );
}
