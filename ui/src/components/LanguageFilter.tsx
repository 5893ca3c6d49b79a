import { useEffect, useRef, useState } from 'react';
import { ChevronDown, Globe } from 'lucide-react';
import { useTranslation } from 'react-i18next';

export interface LanguageOption {
  value: string;
  label: string;
}

// A button that opens a searchable list of languages; Enter takes the first match, Escape or a
// press outside closes and clears the search.
export function LanguageFilter({
  options, value, buttonLabel, onChange, leading, disabled, ariaLabel,
}: {
  options: LanguageOption[];
  value: string | null;
  buttonLabel: string;
  onChange: (value: string | null) => void;
  leading?: LanguageOption;
  disabled?: boolean;
  ariaLabel?: string;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const close = () => {
    setOpen(false);
    setQuery('');
  };
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);
  const q = query.trim().toLowerCase();
  const matches = options.filter((o) => o.label.toLowerCase().includes(q));
  const choose = (v: string | null) => {
    onChange(v);
    close();
  };
  return (
    <div className="relative" ref={box}>
      <button type="button" className="button-secondary" disabled={disabled} aria-expanded={open} aria-label={ariaLabel} onClick={() => (open ? close() : setOpen(true))}>
        <Globe size={13} aria-hidden="true" /> {buttonLabel} <ChevronDown size={13} aria-hidden="true" />
      </button>
      {open && (
        <div className="dropdown-panel" role="listbox">
          <input
            autoFocus
            className="settings-input w-full"
            placeholder={t('settings.general.language.searchPlaceholder')}
            aria-label={t('settings.general.language.searchPlaceholder')}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                if (matches[0]) choose(matches[0].value);
              } else if (e.key === 'Escape') {
                e.stopPropagation();
                close();
              }
            }}
          />
          <div className="dropdown-options">
            {leading && (
              <button type="button" role="option" aria-selected={value === null} className="dropdown-option" onClick={() => choose(null)}>
                {leading.label}
              </button>
            )}
            {matches.map((o) => (
              <button type="button" role="option" aria-selected={value === o.value} key={o.value} className="dropdown-option" onClick={() => choose(o.value)}>
                {o.label}
              </button>
            ))}
            {matches.length === 0 && <div className="dropdown-empty">{t('settings.general.language.noResults')}</div>}
          </div>
        </div>
      )}
    </div>
  );
}
