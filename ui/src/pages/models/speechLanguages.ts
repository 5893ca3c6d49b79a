// The languages a speech model can be told to expect, with their English labels; shown as they
// stand in every interface language by the spoken-language selector and the Models page filter.
export const SPEECH_LANGUAGES: readonly { value: string; label: string }[] = (
  [
    ['auto', 'Auto Detect'], ['en', 'English'], ['zh', 'Chinese (Mandarin)'], ['yue', 'Cantonese'], ['de', 'German'],
    ['es', 'Spanish'], ['ru', 'Russian'], ['ko', 'Korean'], ['fr', 'French'], ['ja', 'Japanese'], ['pt', 'Portuguese'],
    ['tr', 'Turkish'], ['pl', 'Polish'], ['ca', 'Catalan'], ['nl', 'Dutch'], ['ar', 'Arabic'], ['sv', 'Swedish'],
    ['it', 'Italian'], ['id', 'Indonesian'], ['hi', 'Hindi'], ['fi', 'Finnish'], ['vi', 'Vietnamese'], ['he', 'Hebrew'],
    ['uk', 'Ukrainian'], ['el', 'Greek'], ['ms', 'Malay'], ['cs', 'Czech'], ['ro', 'Romanian'], ['da', 'Danish'],
    ['hu', 'Hungarian'], ['ta', 'Tamil'], ['no', 'Norwegian'], ['th', 'Thai'], ['ur', 'Urdu'], ['hr', 'Croatian'],
    ['bg', 'Bulgarian'], ['lt', 'Lithuanian'], ['la', 'Latin'], ['mi', 'Maori'], ['ml', 'Malayalam'], ['cy', 'Welsh'],
    ['sk', 'Slovak'], ['te', 'Telugu'], ['fa', 'Persian'], ['lv', 'Latvian'], ['bn', 'Bengali'], ['sr', 'Serbian'],
    ['az', 'Azerbaijani'], ['sl', 'Slovenian'], ['kn', 'Kannada'], ['et', 'Estonian'], ['mk', 'Macedonian'],
    ['br', 'Breton'], ['eu', 'Basque'], ['is', 'Icelandic'], ['ga', 'Irish'], ['hy', 'Armenian'], ['ne', 'Nepali'],
    ['mn', 'Mongolian'], ['bs', 'Bosnian'], ['kk', 'Kazakh'], ['sq', 'Albanian'], ['sw', 'Swahili'], ['gl', 'Galician'],
    ['mr', 'Marathi'], ['pa', 'Punjabi'], ['si', 'Sinhala'], ['km', 'Khmer'], ['sn', 'Shona'], ['yo', 'Yoruba'],
    ['so', 'Somali'], ['af', 'Afrikaans'], ['oc', 'Occitan'], ['ka', 'Georgian'], ['be', 'Belarusian'], ['tg', 'Tajik'],
    ['sd', 'Sindhi'], ['gu', 'Gujarati'], ['am', 'Amharic'], ['yi', 'Yiddish'], ['lo', 'Lao'], ['uz', 'Uzbek'],
    ['fo', 'Faroese'], ['ht', 'Haitian Creole'], ['ps', 'Pashto'], ['tk', 'Turkmen'], ['nn', 'Nynorsk'], ['mt', 'Maltese'],
    ['sa', 'Sanskrit'], ['lb', 'Luxembourgish'], ['my', 'Myanmar'], ['bo', 'Tibetan'], ['tl', 'Filipino (Tagalog)'],
    ['mg', 'Malagasy'], ['as', 'Assamese'], ['tt', 'Tatar'], ['haw', 'Hawaiian'], ['ln', 'Lingala'], ['ha', 'Hausa'],
    ['ba', 'Bashkir'], ['jw', 'Javanese'], ['su', 'Sundanese'],
  ] as const
).map(([value, label]) => ({ value, label }));

const LABELS = new Map(SPEECH_LANGUAGES.map((l) => [l.value, l.label]));

// Cut at the first "-", with nb read as no and fil as tl.
export function normalizeLanguageCode(code: string): string {
  const base = code.split('-')[0].toLowerCase();
  if (base === 'nb') return 'no';
  if (base === 'fil') return 'tl';
  return base;
}

// The English label of a code (looked up as given, then normalised), or undefined.
export function speechLanguageLabel(code: string): string | undefined {
  return LABELS.get(code) ?? LABELS.get(normalizeLanguageCode(code));
}

// A language's name in the interface language, else its English label, else the code.
export function languageDisplayName(code: string, interfaceLanguage: string): string {
  try {
    const names = new Intl.DisplayNames([interfaceLanguage], { type: 'language', fallback: 'none' });
    const name = names.of(code);
    if (name) return name;
  } catch {
    // a code the service cannot read
  }
  return speechLanguageLabel(code) ?? code;
}
