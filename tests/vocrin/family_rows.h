#pragma once
// Every built-in model family of the speech library as the tests know it, one row a family: its
// architecture, the tiny models of the family sweep (and what they declare) and of the mutant
// sweeps, and the tiny models the application's tests install (the headless and interactive
// executables', the transcription manager's, the streaming dictation's). Those tests take their
// cases from these rows: a family joins them all by adding its row to family_rows.cpp.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vocrin_test {

// What a tiny model says about itself.
struct Declared {
  int32_t timestamps = 0;  // VOCRIN_TIMESTAMPS_*
  uint8_t lang_detect = 0, translate = 0, streaming = 0;
  uint64_t features = 0;  // the bits vocrin_model_supports answers 1 for
};

// A tiny model through the library's function interface.
struct SweepModel {
  std::function<std::string()> write;  // the path of a tiny model whose decodes give text
  Declared caps;
  const void* run_extension = nullptr;  // carried by every run, where the defaults are not reproducible
  bool diarizer = false;                // gives speaker segments and no text; no batch operation
  const char* row = nullptr;            // the case's name when the family has more than one
  bool no_batch = false;                // the family has no batch operation
};

// A catalog entry (or a custom file of the models folder, `id` then its name) the headless
// executable transcribes a file with; `write(file, seed)` writes its tiny model, the seed varied
// until the text is one the application keeps as it stands.
struct HeadlessModel {
  const char* name;
  const char* id;
  std::function<std::string(const std::string& file, uint32_t seed)> write;
};

// A catalog entry the interactive executable dictates with, its text stored in the history.
struct DictationModel {
  const char* name;
  const char* id;
  std::function<std::string(const std::string& file)> write;
  const char* text = nullptr;    // the stored text, when the tiny model's is known in advance
  const char* logged = nullptr;  // a line the dictation logs on the way
  const char* settings = "{}";   // JSON: settings besides the model and the test's defaults
};

// One file that every catalog entry of the architecture loads from in the transcription manager.
struct CatalogModel {
  std::function<std::string()> write;  // a tiny model whose runs give text
  const char* text = nullptr;          // its text, where the model is scripted
  int entries = 1;                     // the catalog's entries of the architecture, at least
};

// A streaming catalog entry the shipped executable dictates with live.
struct StreamingModel {
  const char* id;
  std::function<std::string(const std::string& file)> write;
  int seconds;               // of speech
  const char* text;          // the stored text; null: any text
};

struct FamilyRow {
  const char* arch;
  std::function<std::string()> mutant;  // the tiny model the mutant and key-refusal sweeps spoil
  std::vector<SweepModel> sweep;
  std::vector<HeadlessModel> headless;
  std::vector<DictationModel> dictation;
  std::vector<CatalogModel> catalog;
  std::vector<StreamingModel> streaming;
};

const std::vector<FamilyRow>& family_rows();

// One case of the rows with its family's architecture.
template <typename Model>
struct Case {
  const char* arch;
  Model model;
};
template <typename Model>
void PrintTo(const Case<Model>& c, std::ostream* os) {
  *os << c.arch;
}

// Every row's cases of one kind, in the rows' order.
template <typename Model>
std::vector<Case<Model>> cases(std::vector<Model> FamilyRow::*kind) {
  std::vector<Case<Model>> out;
  for (const FamilyRow& r : family_rows())
    for (const Model& m : r.*kind) out.push_back({r.arch, m});
  return out;
}

// The file a model id stands for: a catalog id's last part, a custom model's id plus ".gguf".
inline std::string installed_name(const std::string& id) {
  const size_t slash = id.rfind('/');
  return slash == std::string::npos ? id + ".gguf" : id.substr(slash + 1);
}

}  // namespace vocrin_test
