#pragma once
// The spoken clips of tests/fixtures/spoken with their reference transcripts, the trained model
// files the set-up made, the real executable's headless transcription of a clip, and the word
// error of a transcript against the spoken sentence.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "headless/run_exe.h"

namespace trained_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path kSpoken = fs::path(TIVOK_SOURCE_DIR) / "tests" / "fixtures" / "spoken";
inline const fs::path kModels = fs::path(TIVOK_TRAINED_DIR);

struct Clip {
  std::string name, sentence, language;  // language empty for the clips without speech
  fs::path wav;
  json meta;
  // The reference of `hub` for `task` ("transcribe", "translate" or "long_form").
  const json& reference(const std::string& hub, const std::string& task) const {
    return meta.at("reference").at(hub).at(task);
  }
};

inline std::vector<Clip> spoken_clips() {
  std::vector<Clip> out;
  for (const auto& e : fs::directory_iterator(kSpoken)) {
    if (e.path().extension() != ".json") continue;
    Clip c;
    c.name = e.path().stem().string();
    c.wav = kSpoken / (c.name + ".wav");
    std::ifstream in(e.path());
    c.meta = json::parse(in);
    c.sentence = c.meta.value("sentence", "");
    if (c.meta["language"].is_string()) c.language = c.meta["language"].get<std::string>();
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Clip& a, const Clip& b) { return a.name < b.name; });
  return out;
}

// The English dictation clips of 30 s or less.
inline std::vector<Clip> english_clips() {
  std::vector<Clip> out;
  for (auto& c : spoken_clips())
    if (c.language == "en" && c.meta["reference"].begin()->contains("transcribe")) out.push_back(std::move(c));
  return out;
}

inline const Clip* find_clip(const std::vector<Clip>& clips, const std::string& name) {
  for (const auto& c : clips)
    if (c.name == name) return &c;
  return nullptr;
}

// The model file the set-up made, e.g. "whisper-tiny-f32".
inline fs::path model_file(const std::string& id) { return kModels / (id + ".gguf"); }

struct ExeRun {
  int status = -1;
  std::string text, err;
};

// One headless transcription by the real executable: the model file as a custom model in a fresh
// models folder, the settings given over the defaults.
inline ExeRun transcribe(const std::string& model_id, const fs::path& wav, const json& settings = json::object()) {
  headless_test::ExeRoot root;
  ExeRun r;
  if (root.path.empty()) return r;
  std::error_code ec;
  fs::create_symlink(model_file(model_id), root.models / (model_id + ".gguf"), ec);
  if (ec) {
    r.err = "cannot link " + model_file(model_id).string() + ": " + ec.message();
    return r;
  }
  json s = {{"selected_model", model_id}, {"onboarding_completed", true}, {"selected_language", "auto"}};
  for (auto it = settings.begin(); it != settings.end(); ++it) s[it.key()] = it.value();
  std::ofstream(root.path / "data" / "app.tivok.derizur" / "settings_store.json") << json{{"settings", s}}.dump(2);
  headless_test::Outcome o =
      headless_test::run_exe(root.path, {"--transcribe-file", wav.string(), "--model", model_id, "--json"});
  r.status = o.status;
  r.err = o.err;
  if (o.status == 0) {
    const json j = json::parse(o.out, nullptr, false);
    if (j.is_object() && j["text"].is_string()) r.text = j["text"].get<std::string>();
    else r.err += "\nunreadable output: " + o.out;
  }
  return r;
}

// The words of a transcript for scoring: lower case, letters, digits and inner apostrophes.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    while (!w.empty() && w.back() == '\'') w.pop_back();
    while (!w.empty() && w.front() == '\'') w.erase(w.begin());
    if (!w.empty()) out.push_back(w);
    w.clear();
  };
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '\'' || c >= 0x80) w.push_back(static_cast<char>(std::tolower(c)));
    else flush();
  }
  flush();
  return out;
}

// Word-level edit distance of `hyp` to `ref`.
inline size_t word_edits(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[hyp.size()];
}

// Word error over a set: edits of every transcript against its sentence over all sentence words.
struct WordError {
  size_t edits = 0, words = 0;
  void add(const std::string& sentence, const std::string& text) {
    const auto ref = words_of(sentence);
    edits += word_edits(ref, words_of(text));
    words += ref.size();
  }
  double percent() const { return words == 0 ? 0.0 : 100.0 * double(edits) / double(words); }
};

inline std::string trim_left(std::string s) {
  s.erase(0, std::min(s.find_first_not_of(" \t\n\r"), s.size()));
  return s;
}

// The reference's decoding steps that can be the first one where `ours` parts from it: the step of
// the first token whose text no longer matches (the end of text when ours goes on) and the timestamp
// steps right before it, which the text alone cannot tell apart.
inline std::vector<size_t> parting_steps(const json& ref, const std::string& ours) {
  const auto& pieces = ref.at("pieces");
  const auto& tokens = ref.at("tokens");
  std::string prefix;
  size_t last_text = 0;
  bool any_text = false;
  size_t part = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string piece = pieces[i].get<std::string>();
    if (piece.empty()) continue;
    const std::string next = trim_left(prefix + piece);
    if (ours.compare(0, next.size(), next) != 0 || next.size() > ours.size()) {
      part = i;
      break;
    }
    prefix += piece;
    last_text = i;
    any_text = true;
  }
  if (part == pieces.size()) {
    // Every reference piece matched: ours goes on where the reference ended (its last step).
    if (trim_left(prefix) == ours) return {};
    part = tokens.empty() ? 0 : tokens.size() - 1;
  }
  std::vector<size_t> steps;
  const size_t from = any_text ? last_text + 1 : 0;
  for (size_t i = from; i <= part && i < ref.at("gaps").size(); ++i) steps.push_back(i);
  return steps;
}

// The smallest gap between the reference's top two scores over `steps` (infinity when a step had
// a single allowed token).
inline double smallest_gap(const json& ref, const std::vector<size_t>& steps) {
  double g = INFINITY;
  for (size_t s : steps) {
    const json& v = ref.at("gaps").at(s);
    if (v.is_number()) g = std::min(g, v.get<double>());
  }
  return g;
}

}  // namespace trained_test
