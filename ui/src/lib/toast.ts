// The toast convention: a kind, a title and an optional description, 4 s unless given.
import { toast as sonner } from 'sonner';

export type ToastKind = 'success' | 'info' | 'warning' | 'error';

export function showToast(kind: ToastKind, title: string, description?: string, duration = 4000) {
  const options = { description, duration, className: `tivok-toast tivok-toast-${kind}` };
  if (kind === 'success') return sonner.success(title, options);
  if (kind === 'warning') return sonner.warning(title, options);
  if (kind === 'error') return sonner.error(title, options);
  return sonner.info(title, options);
}
