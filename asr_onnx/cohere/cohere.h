#pragma once
// Cohere speech models exported to ONNX as an encoder over the raw waveform, which gives the
// cross-attention keys and values, and a decoder with a fixed-size self-attention cache that it
// returns updated after every step; greedy decoding after a nine-token language prompt.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ort/ort.h"
#include "session/error.h"
#include "session/transcription_result.h"

namespace asr_onnx::cohere {

using VocabMap = std::unordered_map<std::string, uint32_t>;

struct CohereModel {
  CohereModel(ort::Session e, ort::Session d) : encoder(std::move(e)), decoder(std::move(d)) {}
  ort::Session encoder;
  ort::Session decoder;
  std::vector<std::string> pieces;  // by id; word marks already spaces; unnamed ids empty
  std::string audio_input_name;     // the encoder's first input, else "audio"
  std::vector<std::string> decoder_input_names;
  VocabMap piece_to_id;  // every non-empty piece
  uint32_t end_id = 3;   // "<|endoftext|>"
};

// The self-attention cache: layers, batch, heads, positions, values per head.
inline constexpr int64_t kCacheShape[] = {8, 1, 8, 1024, 128};
inline constexpr size_t kMaxPositions = 1024;
inline constexpr size_t kMaxNewTokens = 512;
inline constexpr size_t kMaxRepeats = 8;

// The encoder, decoder and vocabulary of a model folder (each also looked for in its "onnx"
// subfolder).
OnnxResult<CohereModel> load(const std::filesystem::path& folder);

// One recording's text; `language` none or "auto" means English.
OnnxResult<TranscriptionResult> transcribe(const CohereModel& model, std::span<const float> samples,
                                           const std::optional<std::string>& language);

// `first` then `second` in `folder`, then both in `folder`/"onnx"; ModelNotFound names
// `folder`/`reported` when none exists.
OnnxResult<std::filesystem::path> find_model_file(const std::filesystem::path& folder, const std::string& first,
                                                  const std::string& second, const std::string& reported);

// `preferred` when declared, else the first declared alternative, else `preferred`.
std::string pick_input_name(const std::vector<std::string>& declared, const std::string& preferred,
                            std::initializer_list<const char*> alternatives);

// Every non-empty piece with its id; a later id with the same piece wins.
VocabMap build_vocab_map(const std::vector<std::string>& pieces);
// The id of "<|endoftext|>", or 3.
uint32_t find_end_of_text(const VocabMap& map);

// The code whose tag the prompt carries: none and "auto" give "en", "zh-Hans" and "zh-Hant"
// give "zh", and a code without a tag in the vocabulary gives "en".
std::string prompt_language(const std::optional<std::string>& language, const VocabMap& map);
// The nine prompt texts for a language code.
std::vector<std::string> prompt_texts(const std::string& language);
// The ids of the texts found in the map, in order; the others are skipped with a warning.
std::vector<uint32_t> prompt_token_ids_next(const std::vector<std::string>& texts, const VocabMap& map);

// A graph run's outputs by name.
using NamedOutputs = std::vector<std::pair<std::string, ort::Value>>;
// The named output, removed from the list; Inference "Missing expected output: {}" without it.
OnnxResult<ort::Value> take_output(NamedOutputs& outputs, const std::string& name);

}  // namespace asr_onnx::cohere
