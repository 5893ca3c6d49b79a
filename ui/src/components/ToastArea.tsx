import { Toaster } from 'sonner';

// The one toast area of the main page: bottom right (mirrored in rtl), at most three.
export function ToastArea({ dir }: { dir: 'ltr' | 'rtl' }) {
  return (
    <Toaster
      position={dir === 'rtl' ? 'bottom-left' : 'bottom-right'}
      visibleToasts={3}
      duration={4000}
      theme="system"
      dir={dir}
      toastOptions={{ unstyled: true, classNames: { toast: 'tivok-toast', title: 'tivok-toast-title', description: 'tivok-toast-description' } }}
    />
  );
}
