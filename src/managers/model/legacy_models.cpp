// The models older versions offered, downloaded as single files or archives from the model host.
#include <initializer_list>

#include "managers/model/model_manager.h"

namespace tivok {
namespace {

// The language lists here are built at program start, so legacy_models must not be called from
// another file's static initialiser, where they might still be empty.
const std::vector<std::string> kWhisper = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
// Holds 25 codes, the number that the descriptions of the rows using it quote; change them
// together.
const std::vector<std::string> kEuropean = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                            "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                            "ro", "sk", "sl", "es", "sv", "ru", "uk"};
const std::vector<std::string> kSenseVoice = {"zh", "en", "yue", "ja", "ko"};
const std::vector<std::string> kCohere = {"en", "fr", "de", "it", "es", "pt", "el",
                                          "nl", "pl", "zh", "ja", "ko", "vi", "ar"};

// One bit each, so that a row can combine them: Translate | Select | Detect is 2 + 4 + 16 = 22. A
// further flag would take 32.
enum Flag : unsigned { Dir = 1, Translate = 2, Select = 4, Recommended = 8, Detect = 16 };

// Rows are filled by position, so a field added or moved here has to be changed in the same place
// in each row of the table.
struct Row {
  const char* id;
  const char* name;
  const char* description;
  // The model's name on disk, a folder for rows with Dir. It differs from the name on the host
  // when an archive is fetched: "parakeet-v2-int8.tar.gz" belongs to "parakeet-tdt-0.6b-v2-int8".
  const char* filename;
  const char* download_name;
  uint64_t size_mb;
  // Accuracy and speed both lie between 0 and 1 in this table, higher being better.
  float accuracy;
  float speed;
  EngineType engine;
  // Points to one of the lists in this file, which several rows may share. It is dereferenced
  // without a check and so must not be null.
  const std::vector<std::string>* languages;
  unsigned flags;
};

// Even a single language needs a named list, because a row stores only a pointer to it.
const std::vector<std::string> kEn = {"en"};
const std::vector<std::string> kRu = {"ru"};
const std::vector<std::string> kCanarySmall = {"en", "de", "es", "fr"};

}  // namespace

// Builds the list anew on each call, in table order. `host` is joined to the file name with a
// slash and should therefore not end in one.
std::vector<ModelInfo> legacy_models(const std::string& host) {
  using E = EngineType;
  // Rows without Dir are single files whose two names are equal; rows with Dir name a .tar.gz
  // archive to download and the folder that results. Select is independent of the number of
  // languages: Parakeet V3 lists 25 but does not let the user choose. A new row should keep file
  // name, download name and Dir in agreement.
  const Row rows[] = {
      {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", "ggml-small.bin", 465, 0.6f,
       0.85f, E::VocrinCpp, &kWhisper, Translate | Select | Detect},
      {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin",
       "whisper-medium-q4_1.bin", 469, 0.75f, 0.6f, E::VocrinCpp, &kWhisper, Translate | Select | Detect},
      {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin",
       "ggml-large-v3-turbo.bin", 1549, 0.8f, 0.4f, E::VocrinCpp, &kWhisper, Select | Detect},
      {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", "ggml-large-v3-q5_0.bin",
       1031, 0.85f, 0.3f, E::VocrinCpp, &kWhisper, Translate | Select | Detect},
      {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
       "breeze-asr-q5_k.bin", "breeze-asr-q5_k.bin", 1030, 0.85f, 0.35f, E::VocrinCpp, &kWhisper,
       Select | Detect},
      {"parakeet-tdt-0.6b-v2", "Parakeet V2", "English only. The best model for English speakers.",
       "parakeet-tdt-0.6b-v2-int8", "parakeet-v2-int8.tar.gz", 451, 0.85f, 0.85f, E::Parakeet, &kEn,
       Dir | Detect},
      {"parakeet-tdt-0.6b-v3", "Parakeet V3", "Fast and accurate. Supports 25 European languages.",
       "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz", 456, 0.8f, 0.85f, E::Parakeet, &kEuropean,
       Dir | Recommended | Detect},
      {"moonshine-base", "Moonshine Base", "Very fast, English only. Handles accents well.", "moonshine-base",
       "moonshine-base.tar.gz", 55, 0.7f, 0.9f, E::Moonshine, &kEn, Dir | Detect},
      {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", "Ultra-fast, English only",
       "moonshine-tiny-streaming-en", "moonshine-tiny-streaming-en.tar.gz", 31, 0.55f, 0.95f,
       E::MoonshineStreaming, &kEn, Dir | Detect},
      {"moonshine-small-streaming-en", "Moonshine V2 Small", "Fast, English only. Good balance of speed and accuracy.",
       "moonshine-small-streaming-en", "moonshine-small-streaming-en.tar.gz", 99, 0.65f, 0.9f,
       E::MoonshineStreaming, &kEn, Dir | Detect},
      {"moonshine-medium-streaming-en", "Moonshine V2 Medium", "English only. High quality.",
       "moonshine-medium-streaming-en", "moonshine-medium-streaming-en.tar.gz", 192, 0.75f, 0.8f,
       E::MoonshineStreaming, &kEn, Dir | Detect},
      {"sense-voice-int8", "SenseVoice", "Very fast. Chinese, English, Japanese, Korean, Cantonese.",
       "sense-voice-int8", "sense-voice-int8.tar.gz", 152, 0.65f, 0.95f, E::SenseVoice, &kSenseVoice,
       Dir | Select | Detect},
      {"gigaam-v3-e2e-ctc", "GigaAM v3", "Russian speech recognition. Fast and accurate.", "giga-am-v3-int8",
       "giga-am-v3-int8.tar.gz", 151, 0.85f, 0.75f, E::GigaAM, &kRu, Dir | Detect},
      {"canary-180m-flash", "Canary 180M Flash", "Very fast. English, German, Spanish, French. Supports translation.",
       "canary-180m-flash", "canary-180m-flash.tar.gz", 146, 0.75f, 0.85f, E::Canary, &kCanarySmall,
       Dir | Translate | Select},
      {"canary-1b-v2", "Canary 1B v2", "Accurate multilingual. 25 European languages. Supports translation.",
       "canary-1b-v2", "canary-1b-v2.tar.gz", 691, 0.85f, 0.7f, E::Canary, &kEuropean, Dir | Translate | Select},
      {"cohere-int8", "Cohere", "A large, slower, but very accurate multilingual model.", "cohere-int8",
       "cohere-int8.tar.gz", 1708, 0.9f, 0.6f, E::Cohere, &kCohere, Dir | Select | Detect},
  };
  std::vector<ModelInfo> out;
  for (const Row& r : rows) {
    ModelInfo m;
    m.id = r.id;
    m.name = r.name;
    m.description = r.description;
    m.filename = r.filename;
    // The published digests are not known to this build; a missing digest skips the check.
    m.source = UrlSource{host + "/" + r.download_name, std::nullopt};
    m.size_mb = r.size_mb;
    // The test yields the bit's own value, not 1: with flags of 22, masking with Select gives 4.
    // Any nonzero value counts as set, here and for the flags below.
    m.is_directory = r.flags & Dir;
    m.engine_type = r.engine;
    m.accuracy_score = r.accuracy;
    m.speed_score = r.speed;
    m.supports_translation = r.flags & Translate;
    m.is_recommended = r.flags & Recommended;
    // Copies the list, so a change to one model's languages does not affect other rows that share
    // it.
    m.supported_languages = *r.languages;
    m.supports_language_selection = r.flags & Select;
    m.supports_language_detection = r.flags & Detect;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tivok
