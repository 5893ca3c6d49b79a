/*
 * Maps a locale tag to the tray's translated texts. The rows are copied once into a map keyed by
 * tag, and tray_label searches it in widening steps: the whole tag, then the Chinese script or the
 * bare language, and at last English. A caller therefore gets labels for an unknown language or no
 * locale at all, as long as the English row exists. The table does not change after it has been
 * built, so calls from several threads only read it.
 */
#include "tray/tray_i18n.h"

#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "settings/chinese_script.h"

namespace tivok {
namespace {

// cancel, check_updates, copy_last_transcript, record_memo, stop_memo, model, quit,
// secure_input_warning, settings, unload_model
struct Row {
  // A bare language, or language and region joined by a hyphen. Upper case is fine but an
  // underscore is not, because tray_label turns underscores in the locale into hyphens and leaves
  // the keys alone.
  const char* key;
  // Filled by position from the braces in kRows, in the order listed above. Two swapped texts
  // still compile and only show up as wrong labels, for instance the text for quitting under the
  // entry for the model.
  TrayStrings s;
};

// A language is added with one row here; the lookup needs no change. Use the bare language as key
// unless the row is meant for one region: "pt" serves "pt-BR" and "pt-PT" alike, whereas an added
// "pt-BR" row would serve that tag and leave the other to "pt". "en" has to stay, as the last
// fallback depends on it. The warning sign and the dots are part of the texts; nothing here adds
// them.
const Row kRows[] = {
    {"ar", {"إلغاء", "...البحث عن تحديثات", "نسخ آخر نص مفرغ", "تسجيل مذكرة صوتية", "إيقاف المذكرة الصوتية", "النموذج",
            "إنهاء", "⚠ الاختصارات محظورة بواسطة Secure Input", "...الإعدادات", "إلغاء تحميل النموذج"}},
    {"bg", {"Отказ", "Проверка за актуализации...", "Копиране на последния препис", "Запис на гласова бележка",
            "Спиране на гласовата бележка", "Модел", "Изход", "⚠ Клавишните комбинации са блокирани от Secure Input",
            "Настройки...", "Разтоварване на модела"}},
    {"ca", {"Cancel·la", "Cerca actualitzacions...", "Copia l'última transcripció", "Enregistra una nota de veu",
            "Atura la nota de veu", "Model", "Surt", "⚠ Dreceres bloquejades per l'entrada segura", "Configuració...",
            "Descarrega el model"}},
    {"cs", {"Zrušit", "Zkontrolovat aktualizace...", "Kopírovat poslední přepis", "Nahrát hlasovou poznámku",
            "Zastavit hlasovou poznámku", "Model", "Ukončit", "⚠ Zkratky blokuje Secure Input", "Nastavení...",
            "Uvolnit model"}},
    {"da", {"Annuller", "Søg efter opdateringer...", "Kopiér seneste transskription", "Optag talememo", "Stop talememo",
            "Model", "Afslut", "⚠ Genveje blokeret af Secure Input", "Indstillinger...", "Fjern model fra hukommelsen"}},
    {"de", {"Abbrechen", "Nach Updates suchen...", "Letzte Transkription kopieren", "Sprachmemo aufnehmen",
            "Sprachmemo stoppen", "Modell", "Beenden", "⚠ Tastenkürzel durch Secure Input blockiert", "Einstellungen...",
            "Modell entladen"}},
    {"el", {"Ακύρωση", "Έλεγχος για ενημερώσεις...", "Αντιγραφή τελευταίας απομαγνητοφώνησης",
            "Εγγραφή φωνητικού σημειώματος", "Διακοπή φωνητικού σημειώματος", "Μοντέλο", "Έξοδος",
            "⚠ Οι συντομεύσεις αποκλείονται από την ασφαλή εισαγωγή", "Ρυθμίσεις...", "Αποφόρτωση μοντέλου"}},
    {"en", {"Cancel", "Check for Updates...", "Copy Last Transcript", "Record Voice Memo", "Stop Voice Memo", "Model",
            "Quit", "⚠ Shortcuts blocked by Secure Input", "Settings...", "Unload Model"}},
    {"es", {"Cancelar", "Buscar actualizaciones...", "Copiar la última transcripción", "Grabar nota de voz",
            "Detener nota de voz", "Modelo", "Salir", "⚠ Atajos bloqueados por Secure Input", "Ajustes...",
            "Descargar el modelo de la memoria"}},
    {"et", {"Tühista", "Otsi uuendusi...", "Kopeeri viimane transkriptsioon", "Salvesta häälmemo", "Peata häälmemo",
            "Mudel", "Välju", "⚠ Otseteed on blokeeritud Secure Inputi poolt", "Seaded...", "Eemalda mudel mälust"}},
    {"fi", {"Peruuta", "Tarkista päivitykset...", "Kopioi viimeisin litterointi", "Nauhoita äänimuistio",
            "Lopeta äänimuistio", "Malli", "Lopeta", "⚠ Suojattu syöttö estää pikanäppäimet", "Asetukset...",
            "Poista malli muistista"}},
    {"fr", {"Annuler", "Rechercher des mises à jour...", "Copier la dernière transcription", "Enregistrer un mémo vocal",
            "Arrêter le mémo vocal", "Modèle", "Quitter", "⚠ Raccourcis bloqués par Secure Input", "Réglages...",
            "Décharger le modèle"}},
    {"he", {"ביטול", "בדיקת עדכונים...", "העתקת התמלול האחרון", "הקלטת תזכיר קולי", "עצירת התזכיר הקולי", "מודל",
            "יציאה", "⚠ קיצורי המקלדת חסומים על ידי Secure Input", "הגדרות...", "פריקת המודל"}},
    {"hi", {"रद्द करें", "अपडेट जाँचें...", "अंतिम ट्रांसक्रिप्ट कॉपी करें", "वॉइस मेमो रिकॉर्ड करें", "वॉइस मेमो रोकें", "मॉडल",
            "बंद करें", "⚠ Secure Input ने शॉर्टकट रोक दिए हैं", "सेटिंग्स...", "मॉडल अनलोड करें"}},
    {"hr", {"Odustani", "Provjeri ažuriranja...", "Kopiraj zadnju transkripciju", "Snimi glasovnu bilješku",
            "Zaustavi glasovnu bilješku", "Model", "Zatvori", "⚠ Prečace blokira Secure Input", "Postavke...",
            "Isprazni model iz memorije"}},
    {"hu", {"Mégse", "Frissítések keresése...", "Utolsó átirat másolása", "Hangjegyzet rögzítése",
            "Hangjegyzet leállítása", "Modell", "Kilépés", "⚠ A billentyűparancsokat a biztonságos bevitel blokkolja",
            "Beállítások...", "Modell kiürítése"}},
    {"id", {"Batal", "Periksa Pembaruan...", "Salin Transkrip Terakhir", "Rekam Memo Suara", "Hentikan Memo Suara",
            "Model", "Keluar", "⚠ Pintasan diblokir oleh Secure Input", "Pengaturan...", "Lepaskan Model"}},
    {"it", {"Annulla", "Controlla aggiornamenti...", "Copia l'ultima trascrizione", "Registra memo vocale",
            "Interrompi memo vocale", "Modello", "Esci", "⚠ Scorciatoie bloccate da Secure Input", "Impostazioni...",
            "Scarica il modello dalla memoria"}},
    {"ja", {"キャンセル", "アップデートを確認…", "最後の文字起こしをコピー", "ボイスメモを録音", "ボイスメモを停止", "モデル",
            "終了", "⚠ Secure Input によりショートカットがブロックされています", "設定…", "モデルをアンロード"}},
    {"ko", {"취소", "업데이트 확인...", "마지막 받아쓰기 복사", "음성 메모 녹음", "음성 메모 중지", "모델", "종료",
            "⚠ Secure Input이 단축키를 차단함", "설정...", "모델 언로드"}},
    {"lt", {"Atšaukti", "Ieškoti naujinimų...", "Kopijuoti paskutinę transkripciją", "Įrašyti balso įrašą",
            "Sustabdyti balso įrašą", "Modelis", "Išeiti", "⚠ Sparčiuosius klavišus blokuoja saugi įvestis",
            "Nustatymai...", "Iškelti modelį iš atminties"}},
    {"lv", {"Atcelt", "Meklēt atjauninājumus...", "Kopēt pēdējo transkripciju", "Ierakstīt balss piezīmi",
            "Apturēt balss piezīmi", "Modelis", "Iziet", "⚠ Īsinājumtaustiņus bloķē Secure Input", "Iestatījumi...",
            "Izlādēt modeli"}},
    {"mt", {"Ikkanċella", "Iċċekkja għal aġġornamenti...", "Ikkopja l-aħħar traskrizzjoni", "Irrekordja memo bil-vuċi",
            "Waqqaf il-memo bil-vuċi", "Mudell", "Oħroġ", "⚠ Il-qasriet imblukkati minn Secure Input",
            "Issettjar...", "Neħħi l-mudell mill-memorja"}},
    {"nb", {"Avbryt", "Se etter oppdateringer …", "Kopier siste transkripsjon", "Ta opp talememo", "Stopp talememo",
            "Modell", "Avslutt", "⚠ Snarveier blokkert av sikker inndata", "Innstillinger …", "Fjern modellen fra minnet"}},
    {"ne", {"रद्द गर्नुहोस्", "अद्यावधिकहरू जाँच गर्नुहोस्...", "अन्तिम ट्रान्सक्रिप्ट प्रतिलिपि गर्नुहोस्", "भ्वाइस मेमो रेकर्ड गर्नुहोस्",
            "भ्वाइस मेमो रोक्नुहोस्", "मोडेल", "बन्द गर्नुहोस्", "⚠ Secure Input ले सर्टकटहरू रोकेको छ", "सेटिङहरू...",
            "मोडेल अनलोड गर्नुहोस्"}},
    {"nl", {"Annuleren", "Zoeken naar updates...", "Laatste transcriptie kopiëren", "Spraakmemo opnemen",
            "Spraakmemo stoppen", "Model", "Stoppen", "⚠ Sneltoetsen geblokkeerd door Secure Input", "Instellingen...",
            "Model uit geheugen halen"}},
    {"pl", {"Anuluj", "Sprawdź aktualizacje...", "Kopiuj ostatnią transkrypcję", "Nagraj notatkę głosową",
            "Zatrzymaj notatkę głosową", "Model", "Zakończ", "⚠ Skróty zablokowane przez Secure Input", "Ustawienia...",
            "Zwolnij model"}},
    {"pt", {"Cancelar", "Procurar atualizações...", "Copiar a última transcrição", "Gravar memorando de voz",
            "Parar memorando de voz", "Modelo", "Sair", "⚠ Atalhos bloqueados pelo Secure Input", "Configurações...",
            "Descarregar o modelo"}},
    {"ro", {"Anulează", "Caută actualizări...", "Copiază ultima transcriere", "Înregistrează o notă vocală",
            "Oprește nota vocală", "Model", "Ieșire", "⚠ Scurtăturile sunt blocate de Secure Input", "Setări...",
            "Descarcă modelul din memorie"}},
    {"ru", {"Отмена", "Проверить обновления...", "Копировать последнюю расшифровку", "Записать голосовую заметку",
            "Остановить голосовую заметку", "Модель", "Выход", "⚠ Сочетания клавиш заблокированы Secure Input",
            "Настройки...", "Выгрузить модель"}},
    {"sk", {"Zrušiť", "Skontrolovať aktualizácie...", "Kopírovať posledný prepis", "Nahrať hlasovú poznámku",
            "Zastaviť hlasovú poznámku", "Model", "Ukončiť", "⚠ Skratky blokuje zabezpečený vstup", "Nastavenia...",
            "Uvoľniť model"}},
    {"sl", {"Prekliči", "Preveri posodobitve...", "Kopiraj zadnji prepis", "Posnemi glasovno beležko",
            "Ustavi glasovno beležko", "Model", "Izhod", "⚠ Bližnjice blokira Secure Input", "Nastavitve...",
            "Sprosti model"}},
    {"sv", {"Avbryt", "Sök efter uppdateringar...", "Kopiera senaste transkriberingen", "Spela in röstmemo",
            "Stoppa röstmemo", "Modell", "Avsluta", "⚠ Kortkommandon blockeras av Secure Input", "Inställningar...",
            "Ladda ur modellen"}},
    {"tr", {"İptal", "Güncellemeleri Denetle...", "Son Dökümü Kopyala", "Sesli Not Kaydet", "Sesli Notu Durdur", "Model",
            "Çık", "⚠ Kısayollar Secure Input tarafından engellendi", "Ayarlar...", "Modeli Bellekten Kaldır"}},
    {"uk", {"Скасувати", "Перевірити оновлення...", "Копіювати останню розшифровку", "Записати голосову нотатку",
            "Зупинити голосову нотатку", "Модель", "Вийти", "⚠ Комбінації клавіш заблоковано Secure Input",
            "Налаштування...", "Вивантажити модель"}},
    {"vi", {"Hủy", "Kiểm tra cập nhật...", "Sao chép bản chép lời gần nhất", "Ghi âm ghi chú giọng nói",
            "Dừng ghi chú giọng nói", "Mô hình", "Thoát", "⚠ Phím tắt bị Secure Input chặn", "Cài đặt...",
            "Gỡ mô hình khỏi bộ nhớ"}},
    {"zh", {"取消", "检查更新...", "复制最新转录", "录制语音备忘录", "停止语音备忘录", "模型", "退出",
            "⚠ 快捷键被 Secure Input 阻止", "设置...", "卸载模型"}},
    {"zh-TW", {"取消", "檢查更新...", "複製最新轉錄", "錄製語音備忘錄", "停止語音備忘錄", "模型", "結束",
               "⚠ 快捷鍵被 Secure Input 阻擋", "設定...", "卸載模型"}},
};

}  // namespace

const std::map<std::string, TrayStrings>& build_tray_translations() {
  // A function-local static is initialised on the first call, and the language guarantees that
  // threads arriving meanwhile wait until the lambda has finished. The returned reference stays
  // valid until the program's statics are destroyed.
  static const std::map<std::string, TrayStrings> table = [] {
    std::map<std::string, TrayStrings> t;
    // emplace keeps an entry that is already there, so of two rows with the same key the earlier
    // one would win without any message.
    for (const Row& r : kRows) t.emplace(r.key, r.s);
    return t;
  }();
  return table;
}

// Returns a copy, so the caller may change its labels freely. For example, "de_AT" becomes
// "de-at", matches no key, is cut to "de" and gets the German row, while "ZH_tw" becomes "zh-tw"
// and matches the key "zh-TW" before any shortening.
TrayStrings tray_label(const std::optional<std::string>& locale) {
  const auto& table = build_tray_translations();
  // A missing locale counts as English and matches in the first pass.
  std::string tag = fw::ascii_lower(locale.value_or("en"));
  // POSIX locale names join language and region with an underscore, language tags with a hyphen.
  // Without this step "pt_BR" would have no hyphen to cut at and would end up with English.
  for (char& c : tag)
    if (c == '_') c = '-';
  // Scans and lowers each key instead of calling find, because the map is ordered by the keys as
  // written: a find for "zh-tw" would miss "zh-TW". With a few dozen rows the scan costs little.
  for (const auto& [key, strings] : table)
    if (fw::ascii_lower(key) == tag) return strings;
  std::string key;
  // Chinese is decided by script, because cutting the tag would reduce any "zh-" tag to "zh", the
  // Simplified row, even for readers of Traditional. For other languages everything from the first
  // hyphen on goes, so "de-de.utf-8" becomes "de"; without a hyphen, find returns npos and the tag
  // stays whole.
  if (auto script = chinese_script_for_locale(tag))
    key = *script == ChineseScript::Traditional ? "zh-TW" : "zh";
  else
    key = tag.substr(0, tag.find('-'));
  // A plain find is enough here: the key is either one of the two Chinese keys spelled as in the
  // table, or a lower-case language, which is how the other rows are keyed.
  if (auto it = table.find(key); it != table.end()) return it->second;
  auto en = table.find("en");
  // Depends on the table alone, not on the locale: a tag such as "xx-yy" simply gets English, and
  // the abort can only be reached once the "en" row is gone from kRows.
  if (en == table.end()) {
    std::fputs("English translations must exist\n", stderr);
    std::abort();
  }
  return en->second;
}

}  // namespace tivok
