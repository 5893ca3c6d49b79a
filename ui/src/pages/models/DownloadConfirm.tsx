import { useCallback, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ModalDialog } from '../../components/ModalDialog';
import { formatModelSize, type ModelInfo } from './modelRules';
import { modelDisplayName } from './modelTexts';

// Downloads from this size on are asked for first.
export const LARGE_DOWNLOAD_MB = 300;

export const needsDownloadConfirm = (m: ModelInfo | undefined) => (m?.size_mb ?? 0) >= LARGE_DOWNLOAD_MB;

// `confirm(model)` resolves true at once for a small model and asks for a large one; `dialog`
// is the question, to be drawn by the page.
export function useDownloadConfirm() {
  const { t, i18n } = useTranslation();
  const [asking, setAsking] = useState<ModelInfo | null>(null);
  const answer = useRef<((yes: boolean) => void) | null>(null);

  const confirm = useCallback((m: ModelInfo | undefined) => {
    if (!m || !needsDownloadConfirm(m)) return Promise.resolve(true);
    answer.current?.(false);
    return new Promise<boolean>((resolve) => {
      answer.current = resolve;
      setAsking(m);
    });
  }, []);
  const close = (yes: boolean) => {
    answer.current?.(yes);
    answer.current = null;
    setAsking(null);
  };

  const name = asking ? modelDisplayName(i18n, asking) : '';
  const size = asking ? (formatModelSize(asking.size_mb, i18n.language) ?? '') : '';
  const dialog = (
    <ModalDialog
      open={asking !== null}
      onClose={() => close(false)}
      title={t('firstRun.confirm.title', { model: name })}
      closeLabel={t('firstRun.confirm.cancel')}
      footer={
        <>
          <button type="button" className="button-secondary" onClick={() => close(false)}>
            {t('firstRun.confirm.cancel')}
          </button>
          <button type="button" className="button-primary" data-testid="confirm-download" onClick={() => close(true)}>
            {t('firstRun.confirm.download', { size })}
          </button>
        </>
      }
    >
      <p className="m-0">{t('firstRun.confirm.body', { model: name, size })}</p>
    </ModalDialog>
  );
  return { confirm, dialog };
}
