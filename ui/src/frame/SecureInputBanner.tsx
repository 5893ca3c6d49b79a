import { useEffect, useState } from 'react';
import { AlertTriangle, ExternalLink, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../lib/commands';
import { platform, SECURE_INPUT_HELP } from '../lib/platform';
import { listen } from '../lib/transport';
import { secureInputBlocking, secureInputText, type SecureInputStatus } from './secureInput';

export function SecureInputBanner() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<SecureInputStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    let live = true;
    commands
      .getSecureInputStatus()
      .then((s) => live && s && typeof s === 'object' && setStatus(s))
      .catch((e) => console.error('Failed to fetch secure input status:', e));
    const sub = listen<SecureInputStatus>('secure-input-changed', (e) => setStatus(e.payload));
    return () => {
      live = false;
      void sub.then((un) => un());
    };
  }, []);
  const blocking = secureInputBlocking(status);
  useEffect(() => {
    if (!blocking) setDismissed(false);
  }, [blocking]);
  if (!blocking || dismissed || !status) return null;
  const text = secureInputText(status);
  return (
    <div className="banner" role="status" data-testid="secure-input-banner">
      <AlertTriangle size={16} aria-hidden="true" className="shrink-0 text-[var(--color-warning)]" />
      <span className="flex-1">{t(text.key, text.values ?? {})}</span>
      <button type="button" className="button-link" onClick={() => platform().openUrl(SECURE_INPUT_HELP).catch((e) => console.error(e))}>
        {t('secureInput.howToFix')} <ExternalLink size={12} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button" aria-label={t('secureInput.dismiss')} onClick={() => setDismissed(true)}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
