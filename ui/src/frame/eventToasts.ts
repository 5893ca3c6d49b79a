// Error toasts raised by backend events, shown during onboarding as well.
import type { TFunction } from 'i18next';
import { listen, type Unlisten } from '../lib/transport';
import { showToast } from '../lib/toast';

export function subscribeEventToasts(t: TFunction, platformName: string): () => void {
  const subs: Promise<Unlisten>[] = [
    listen<{ error_type?: string; detail?: string }>('recording-error', ({ payload }) => {
      if (payload?.error_type === 'microphone_permission_denied') {
        const key = `errors.micPermissionDenied.${platformName}`;
        const description = t(key, { defaultValue: '' }) || t('errors.micPermissionDenied.generic');
        showToast('error', t('errors.micPermissionDeniedTitle'), description);
      } else if (payload?.error_type === 'no_input_device') {
        showToast('error', t('errors.noInputDeviceTitle'), t('errors.noInputDevice'));
      } else {
        showToast('error', t('errors.recordingFailed', { error: payload?.detail || t('errors.unknown') }));
      }
    }),
    listen('paste-error', () => showToast('error', t('errors.pasteFailedTitle'), t('errors.pasteFailed'))),
    listen('mic-silent', () => showToast('warning', t('errors.micSilentTitle'), t('errors.micSilent'))),
    // The window comes forward when an edit by voice has no model: it says why.
    listen<unknown>('overlay-notice', ({ payload }) => {
      if (payload !== 'editModelMissing') return;
      showToast('warning', t('firstRun.notice.editModelMissingTitle'), t('firstRun.notice.editModelMissing'), 10000);
      window.dispatchEvent(new CustomEvent('tivok-open-section', { detail: 'formatting' }));
    }),
    listen<{ model?: string; reason?: string }>('local-formatter-failed', ({ payload }) =>
      showToast('warning', t('errors.modelLoadFailed', { model: payload?.model || t('errors.unknownModel') }), payload?.reason || undefined, 12000)),
    // The dictation was pasted and kept in History; its recording was not written (the detail says why: a full disk).
    listen<{ disk_full?: boolean; detail?: string }>('recording-not-saved', ({ payload }) =>
      showToast('warning', payload?.detail || t('errors.unknown'), undefined, 12000)),
    listen('dictation-recovered', () => showToast('info', t('errors.recoveredTitle'), t('errors.recovered'), 12000)),
    listen<unknown>('transcription-error', ({ payload }) =>
      showToast('error', t('errors.transcriptionFailedTitle'), typeof payload === 'string' ? payload : undefined)),
    listen<{ event_type?: string; model_name?: string; error?: string }>('model-state-changed', ({ payload }) => {
      if (payload?.event_type !== 'loading_failed') return;
      showToast('error', t('errors.modelLoadFailed', { model: payload.model_name || t('errors.unknownModel') }), payload.error || undefined);
    }),
  ];
  return () => subs.forEach((p) => void p.then((un) => un()));
}
