#pragma once
// A tiny Canary model folder that plays back a script of token ids carried by the audio. The
// preprocessor and encoder pass the waveform on as the encoder embeddings and its length as the
// mask; the decoder's state rows hold the ids fed at each position, so its history is the
// prompt followed by every fed token. At step k (state rows plus fed rows, minus the prompt) the
// script value s = sample k × 1000 gives the token: s itself when s >= 0, else the history id at
// position -s - 1 plus kTwin (an echo that makes prompt tokens visible). The decoder emits kBad
// instead when it is fed wrongly: the nine-token prompt without state at the first step, one
// token with state afterwards, and a mask equal to the sample count.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tiny_moonshine_model.h"
#include "tiny_speech_models.h"

namespace tivok::test::canary {

namespace ox = tivok::test::onnx;
using moonshine::floats;
using moonshine::scalar;
using moonshine::script;
using speech::ints;

inline constexpr int64_t kLayers = 2, kHidden = 3, kWidth = 1100, kPrompt = 9;
inline constexpr int64_t kEnd = 0, kDecoy = 14, kBad = 15, kHello = 20, kWorld = 21, kComma = 22;
inline constexpr int64_t kTwin = 1000;  // the echo of id x is x + kTwin
// Prompt positions of the source and target tags and of the punctuation and normalisation ones.
inline constexpr int64_t kSource = 3, kTarget = 4, kPnc = 5, kItn = 6;

// A script entry that echoes the history id at `position`.
inline constexpr int64_t echo(int64_t position) { return -(position + 1); }

struct Graphs {
  std::string features_name = "features";
  std::string embeddings_name = "encoder_embeddings";
  std::string logits_name = "logits";
  std::string state_name = "decoder_hidden_states";
  bool int_logits = false;  // logits as int64
};

inline void write_preprocessor(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {ints("feature_shape", {1, 1, -1})};
  g.inputs = {{"waveforms", {1, "N"}}, {"waveforms_lens", {1}, ox::INT64}};
  g.nodes = {{"Reshape", {"waveforms", "feature_shape"}, {o.features_name}},
             {"Identity", {"waveforms_lens"}, {"features_lens"}}};
  g.outputs = {{o.features_name, {1, 1, "N"}}, {"features_lens", {1}, ox::INT64}};
  ox::write_model(path, g);
}

inline void write_encoder(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {ints("embedding_shape", {1, -1, 1})};
  g.inputs = {{"audio_signal", {1, 1, "N"}}, {"length", {1}, ox::INT64}};
  g.nodes = {{"Reshape", {"audio_signal", "embedding_shape"}, {o.embeddings_name}},
             {"Identity", {"length"}, {"encoder_mask"}}};
  g.outputs = {{o.embeddings_name, {1, "N", 1}}, {"encoder_mask", {1}, ox::INT64}};
  ox::write_model(path, g);
}

inline void write_decoder(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  std::vector<float> range(kWidth), decoys;
  for (int64_t v = 0; v < kWidth; ++v) range[v] = static_cast<float>(v);
  for (int r = 0; r < 16; ++r)
    for (int64_t v = 0; v < kWidth; ++v) decoys.push_back(-static_cast<float>((v - kDecoy) * (v - kDecoy)));
  g.initializers = {ints("flat", {-1}), ints("rows_shape", {1, 1, -1, 1}), ints("state_shape", {kLayers, 1, 1, kHidden}),
                    ints("last_shape", {1, 1, kWidth}), ints("one_d", {1}), ints("zero_d", {0}), ints("bad", {kBad}),
                    ints("twin", {kTwin}), scalar("zero", 0), scalar("one", 1), scalar("two", 2),
                    scalar("prompt", kPrompt), floats("thousand", {1}, {1000.0f}), floats("range", {kWidth}, range),
                    floats("decoys", {1, 16, kWidth}, decoys)};
  g.inputs = {{"input_ids", {1, "S"}, ox::INT64},
              {"encoder_embeddings", {1, "N", 1}},
              {"encoder_mask", {1}, ox::INT64},
              {"decoder_mems", {kLayers, 1, "T", kHidden}}};
  const auto add = [&](const char* op, std::vector<std::string> in, const std::string& out,
                       std::vector<ox::Attribute> attributes = {}) {
    g.nodes.push_back({op, std::move(in), {out}, std::move(attributes)});
  };
  const auto cast = [&](const std::string& in, const std::string& out, ox::ElemType to) {
    add("Cast", {in}, out, {{"to", int64_t{to}}});
  };
  add("Reshape", {"encoder_embeddings", "flat"}, "emb");
  add("Shape", {"emb"}, "samples");
  add("Equal", {"encoder_mask", "samples"}, "ok_mask");
  // The state: every fed id appended as one row per position.
  cast("input_ids", "ids_f", ox::FLOAT);
  add("Reshape", {"ids_f", "rows_shape"}, "rows");
  add("Expand", {"rows", "state_shape"}, "rows_full");
  add("Concat", {"decoder_mems", "rows_full"}, o.state_name, {{"axis", int64_t{2}}});
  add("Shape", {"decoder_mems"}, "mems_shape");
  add("Gather", {"mems_shape", "two"}, "t", {{"axis", int64_t{0}}});
  add("Shape", {"input_ids"}, "ids_shape");
  add("Gather", {"ids_shape", "one"}, "s", {{"axis", int64_t{0}}});
  add("Add", {"t", "s"}, "total");
  add("Sub", {"total", "prompt"}, "k");
  // The script's value at k: a token, or an echo of the history.
  add("Gather", {"emb", "k"}, "now_f", {{"axis", int64_t{0}}});
  add("Mul", {"now_f", "thousand"}, "now_scaled");
  add("Round", {"now_scaled"}, "now_round");
  cast("now_round", "direct", ox::INT64);
  add("Gather", {o.state_name, "zero"}, "layer0", {{"axis", int64_t{0}}});
  add("Gather", {"layer0", "zero"}, "batch0", {{"axis", int64_t{0}}});
  add("Gather", {"batch0", "zero"}, "history", {{"axis", int64_t{1}}});
  add("Less", {"direct", "zero"}, "is_echo");
  add("Neg", {"direct"}, "negated");
  add("Sub", {"negated", "one"}, "position");
  add("Where", {"is_echo", "position", "zero"}, "at");
  add("Gather", {"history", "at"}, "echoed_f", {{"axis", int64_t{0}}});
  cast("echoed_f", "echoed_id", ox::INT64);
  add("Add", {"echoed_id", "twin"}, "echoed");
  add("Where", {"is_echo", "echoed", "direct"}, "token");
  // How it was fed.
  add("Equal", {"t", "zero"}, "first");
  add("Equal", {"s", "prompt"}, "whole_prompt");
  add("And", {"first", "whole_prompt"}, "ok_first");
  add("Greater", {"t", "zero"}, "later");
  add("Equal", {"s", "one"}, "single");
  add("And", {"later", "single"}, "ok_later");
  add("Or", {"ok_first", "ok_later"}, "ok_feed");
  add("And", {"ok_feed", "ok_mask"}, "ok");
  add("Where", {"ok", "token", "bad"}, "chosen");
  // Scores peaked at the chosen token for the last position, decoys before it.
  cast("chosen", "chosen_f", ox::FLOAT);
  add("Sub", {"range", "chosen_f"}, "diff");
  add("Mul", {"diff", "diff"}, "square");
  add("Neg", {"square"}, "peaked");
  add("Reshape", {"peaked", "last_shape"}, "last");
  add("Sub", {"s", "one"}, "earlier");
  add("Reshape", {"earlier", "one_d"}, "earlier_d");
  add("Slice", {"decoys", "zero_d", "earlier_d", "one_d"}, "before");
  const std::string scores = o.int_logits ? "scores" : o.logits_name;
  add("Concat", {"before", "last"}, scores, {{"axis", int64_t{1}}});
  if (o.int_logits) cast(scores, o.logits_name, ox::INT64);
  g.outputs = {{o.logits_name, {1, "S", kWidth}, o.int_logits ? ox::INT64 : ox::FLOAT},
               {o.state_name, {kLayers, 1, "T2", kHidden}}};
  ox::write_model(path, g);
}

// A decoder that only declares its inputs, with `state` as the declared state input.
inline void write_declaring_decoder(const std::filesystem::path& path, const ox::ValueInfo& state) {
  ox::Graph g;
  g.inputs = {{"input_ids", {1, "S"}, ox::INT64}, {"encoder_embeddings", {1, "N", 1}}, {"encoder_mask", {1}, ox::INT64}, state};
  g.nodes = {{"Identity", {"encoder_embeddings"}, {"logits"}}, {"Identity", {state.name}, {"decoder_hidden_states"}}};
  g.outputs = {{"logits", {1, "N", 1}}, {"decoder_hidden_states", state.shape}};
  ox::write_model(path, g);
}

inline const std::string kMark = "\xE2\x96\x81";

// The tiny vocabulary: the special tokens, a few words, and for each of them its echo, a
// visible word ("<|de|>" echoes as " de").
inline std::map<int64_t, std::string> tiny_tokens() {
  std::map<int64_t, std::string> t = {
      {0, "<|endoftext|>"},  {1, "<|startofcontext|>"}, {2, "<|startoftranscript|>"}, {3, "<|emo:undefined|>"},
      {4, "<|pnc|>"},        {5, "<|nopnc|>"},          {6, "<|itn|>"},               {7, "<|noitn|>"},
      {8, "<|notimestamp|>"}, {9, "<|nodiarize|>"},     {10, "<|en|>"},               {11, "<|de|>"},
      {12, "<|fr|>"},        {kDecoy, "<|decoy|>"},     {kBad, kMark + "BAD"},        {kHello, kMark + "Hello"},
      {kWorld, kMark + "world"}, {kComma, ","}};
  std::map<int64_t, std::string> twins;
  for (const auto& [id, token] : t) {
    std::string name = token;
    if (name.rfind("<|", 0) == 0) name = name.substr(2, name.size() - 4);
    if (name.rfind(kMark, 0) == 0) name = name.substr(kMark.size());
    twins[id + kTwin] = kMark + name;
  }
  t.merge(twins);
  return t;
}

// How many different token texts `tokens` holds (an echo may share its word's text).
inline size_t distinct_texts(const std::map<int64_t, std::string>& tokens) {
  std::set<std::string> texts;
  for (const auto& [id, token] : tokens) texts.insert(token);
  return texts.size();
}

// "vocab.txt" with `tokens`, padded with filler tokens to `entries` different texts when that is
// more.
inline void write_vocab(const std::filesystem::path& path, const std::map<int64_t, std::string>& tokens,
                        size_t entries = 0) {
  std::ofstream f(path);
  for (const auto& [id, token] : tokens) f << token << ' ' << id << '\n';
  for (size_t n = distinct_texts(tokens); n < entries; ++n) f << "filler" << n << ' ' << 5000 + n << '\n';
}

// A whole model folder; `entries` pads the vocabulary (10000 makes it a V2 model).
inline void write_folder(const std::filesystem::path& folder, const Graphs& o = {}, size_t entries = 0) {
  std::filesystem::create_directories(folder);
  write_preprocessor(folder / "nemo128.onnx", o);
  write_encoder(folder / "encoder-model.onnx", o);
  write_decoder(folder / "decoder-model.onnx", o);
  write_vocab(folder / "vocab.txt", tiny_tokens(), entries);
}

}  // namespace tivok::test::canary
