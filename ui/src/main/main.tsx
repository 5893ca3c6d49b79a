// The main page: theme and look before the first frame, then the settings, then the root.
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import '../styles/main.css';
import { i18n, syncInterfaceLanguage, systemLocale } from '../i18n';
import { readStartSettings } from '../lib/startSettings';
import { applyStoredLook, applyStoredTheme, platformName, syncLookFromSettings, syncThemeFromSettings } from '../lib/theme';
import { setSettingsErrorReporter } from '../lib/settingsStore';
import { showToast } from '../lib/toast';
import { beginStartDecision, MainRoot } from './MainRoot';

if (!Object.hasOwn) {
  Object.defineProperty(Object, 'hasOwn', {
    value: (o: object, k: PropertyKey) => Object.prototype.hasOwnProperty.call(o, k),
    configurable: true,
    writable: true,
  });
}
// The first frame waits for the user's language (one small table) and for what to show, never long.
const firstFrameReady = Promise.race([
  Promise.all([syncInterfaceLanguage(i18n, systemLocale, readStartSettings), beginStartDecision()]),
  new Promise((r) => setTimeout(r, 800)),
]);
document.documentElement.setAttribute('data-platform', platformName());
applyStoredTheme();
void syncThemeFromSettings(readStartSettings);
applyStoredLook();
void syncLookFromSettings(readStartSettings);
setSettingsErrorReporter((message) => showToast('error', message));

void firstFrameReady.then(() =>
  createRoot(document.getElementById('root')!).render(
    <I18nextProvider i18n={i18n}>
      <MainRoot />
    </I18nextProvider>,
  ),
);
