#pragma once
// A tiny Moonshine model folder that plays back a script of token ids carried by the audio: the
// encoder passes the waveform on as its hidden states, and at decoder step t (the length of the
// self-attention cache) the emitted token is round(1000 × sample t). The decoder checks how it
// is fed and emits kBad instead when something is off: the previous token as input_ids, the
// cache branch flag (false exactly at step 0), self-attention caches that grow by one row per
// step, and a cross-attention cache that holds the first step's row and no more.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tiny_speech_models.h"

namespace tivok::test::moonshine {

namespace ox = tivok::test::onnx;
using speech::ints;

inline constexpr int64_t kLayers = 8, kHeads = 8, kHeadSize = 52, kVocab = 64;
// Ids the tiny vocabulary gives: 0 "<unk>", 1 "<s>", 2 "</s>" (the three special), 3 "<bad>",
// 4 "<decoy>" (the score peak of every position but the last).
inline constexpr int64_t kBad = 3, kDecoy = 4;

struct Graphs {
  bool encoder_mask = true;    // the encoder declares "attention_mask"
  bool decoder_mask = true;    // the decoder declares "encoder_attention_mask"
  bool cross_presents = true;  // the decoder gives "present.*.encoder.*"
  std::string hidden_name = "last_hidden_state";
  std::string logits_name = "logits";
  bool flat_logits = false;  // [1, vocabulary] instead of [1, 2, vocabulary]
};

// `seconds` of audio whose first samples carry `ids`; the rest is silence, which reads as id 0.
inline std::vector<float> script(const std::vector<int64_t>& ids, float seconds = 1.0f) {
  std::vector<float> out(static_cast<size_t>(seconds * speech::kRate), 0.0f);
  for (size_t i = 0; i < ids.size() && i < out.size(); ++i) out[i] = static_cast<float>(ids[i]) / 1000.0f;
  return out;
}

inline ox::Initializer floats(const std::string& name, std::vector<int64_t> dims, std::vector<float> v) {
  return {name, std::move(dims), std::move(v)};
}
inline ox::Initializer scalar(const std::string& name, int64_t v) { return {name, {}, {}, {v}}; }

inline void write_encoder(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {ints("hidden_shape", {1, -1, 1})};
  g.inputs = {{"input_values", {1, "N"}}};
  std::string wave = "input_values";
  if (o.encoder_mask) {
    g.inputs.push_back({"attention_mask", {1, "N"}, ox::INT64});
    g.nodes.push_back({"Cast", {"attention_mask"}, {"mask_f"}, {{"to", int64_t{ox::FLOAT}}}});
    g.nodes.push_back({"Mul", {"input_values", "mask_f"}, {"masked"}});
    wave = "masked";
  }
  g.nodes.push_back({"Reshape", {wave, "hidden_shape"}, {o.hidden_name}});
  g.outputs = {{o.hidden_name, {1, "N", 1}}};
  ox::write_model(path, g);
}

inline std::string cache_suffix(int64_t layer, const char* attention, const char* kind) {
  return std::to_string(layer) + "." + attention + "." + kind;
}

inline void write_decoder(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  std::vector<float> range(kVocab), decoy(kVocab);
  for (int64_t v = 0; v < kVocab; ++v) {
    range[v] = static_cast<float>(v);
    decoy[v] = -static_cast<float>((v - kDecoy) * (v - kDecoy));
  }
  g.initializers = {ints("cache_shape", {1, kHeads, -1, kHeadSize}),
                    floats("row", {1, kHeads, 1, kHeadSize}, std::vector<float>(kHeads * kHeadSize, 0.5f)),
                    scalar("two", 2), scalar("zero", 0), ints("one", {1}), ints("bad", {kBad}), ints("flat", {-1}),
                    floats("thousand", {1}, {1000.0f}), floats("range", {kVocab}, range),
                    ints("last_shape", {1, 1, kVocab}), floats("decoy", {1, 1, kVocab}, decoy),
                    ints("flat_shape", {1, kVocab})};
  g.inputs = {{"input_ids", {1, 1}, ox::INT64}, {"encoder_hidden_states", {1, "M", 1}},
              {"use_cache_branch", {1}, ox::BOOL}};
  std::string hidden = "hidden";
  g.nodes.push_back({"Reshape", {"encoder_hidden_states", "flat"}, {"hidden"}});
  if (o.decoder_mask) {
    g.inputs.push_back({"encoder_attention_mask", {1, "N"}, ox::INT64});
    g.nodes.push_back({"Cast", {"encoder_attention_mask"}, {"mask_f"}, {{"to", int64_t{ox::FLOAT}}}});
    g.nodes.push_back({"Reshape", {"mask_f", "flat"}, {"mask_flat"}});
    g.nodes.push_back({"Mul", {"hidden", "mask_flat"}, {"hidden_masked"}});
    hidden = "hidden_masked";
  }
  // Every cache grows by one row; its past length is the third dimension.
  for (int64_t l = 0; l < kLayers; ++l)
    for (const char* a : {"decoder", "encoder"})
      for (const char* k : {"key", "value"}) {
        const std::string s = cache_suffix(l, a, k);
        g.inputs.push_back({"past_key_values." + s, {"B", kHeads, "P", kHeadSize}});
        g.nodes.push_back({"Reshape", {"past_key_values." + s, "cache_shape"}, {"past4." + s}});
        if (a[0] == 'd' || o.cross_presents) {
          g.nodes.push_back({"Concat", {"past4." + s, "row"}, {"present." + s}, {{"axis", int64_t{2}}}});
          g.outputs.push_back({"present." + s, {1, kHeads, "P1", kHeadSize}});
        }
        g.nodes.push_back({"Shape", {"past4." + s}, {"shape." + s}});
        g.nodes.push_back({"Gather", {"shape." + s, "two"}, {"len." + s}, {{"axis", int64_t{0}}}});
      }
  const std::string t = "len." + cache_suffix(0, "decoder", "key");
  const std::string cross = "len." + cache_suffix(kLayers - 1, "encoder", "value");
  const auto add = [&](const char* op, std::vector<std::string> in, const std::string& out) {
    g.nodes.push_back({op, std::move(in), {out}});
  };
  add("Greater", {t, "zero"}, "started");
  g.nodes.push_back({"Cast", {"started"}, {"started_i"}, {{"to", int64_t{ox::INT64}}}});
  add("Equal", {"len." + cache_suffix(kLayers - 1, "decoder", "value"), t}, "ok_self");
  add("Equal", {cross, o.cross_presents ? "started_i" : "zero"}, "ok_cross");
  add("Equal", {"use_cache_branch", "started"}, "ok_branch");
  // The script's token at t, and the one before it (the start id at step 0).
  add("Gather", {hidden, t}, "now_f");
  add("Mul", {"now_f", "thousand"}, "now_scaled");
  add("Round", {"now_scaled"}, "now_round");
  g.nodes.push_back({"Cast", {"now_round"}, {"now"}, {{"to", int64_t{ox::INT64}}}});
  add("Sub", {t, "started_i"}, "before_at");
  add("Gather", {hidden, "before_at"}, "before_f");
  add("Mul", {"before_f", "thousand"}, "before_scaled");
  add("Round", {"before_scaled"}, "before_round");
  g.nodes.push_back({"Cast", {"before_round"}, {"before_script"}, {{"to", int64_t{ox::INT64}}}});
  add("Where", {"started", "before_script", "one"}, "before");
  add("Reshape", {"input_ids", "flat"}, "ids_flat");
  add("Equal", {"ids_flat", "before"}, "ok_ids");
  add("And", {"ok_self", "ok_cross"}, "ok_a");
  add("And", {"ok_branch", "ok_ids"}, "ok_b");
  add("And", {"ok_a", "ok_b"}, "ok");
  add("Where", {"ok", "now", "bad"}, "token");
  g.nodes.push_back({"Cast", {"token"}, {"token_f"}, {{"to", int64_t{ox::FLOAT}}}});
  add("Sub", {"range", "token_f"}, "diff");
  add("Mul", {"diff", "diff"}, "square");
  add("Neg", {"square"}, "peaked");
  if (o.flat_logits) {
    add("Reshape", {"peaked", "flat_shape"}, o.logits_name);
    g.outputs.insert(g.outputs.begin(), {o.logits_name, {1, kVocab}});
  } else {
    add("Reshape", {"peaked", "last_shape"}, "last");
    g.nodes.push_back({"Concat", {"decoy", "last"}, {o.logits_name}, {{"axis", int64_t{1}}}});
    g.outputs.insert(g.outputs.begin(), {o.logits_name, {1, 2, kVocab}});
  }
  ox::write_model(path, g);
}

// "tokenizer.json" with `pieces` by id in "model"/"vocab" and the special ids in "added_tokens".
inline void write_tokenizer(const std::filesystem::path& path, const std::map<int64_t, std::string>& pieces,
                            const std::vector<int64_t>& special = {0, 1, 2}) {
  nlohmann::json vocab = nlohmann::json::object();
  for (const auto& [id, piece] : pieces) vocab[piece] = id;
  nlohmann::json added = nlohmann::json::array();
  for (int64_t id : special) added.push_back({{"id", id}, {"content", pieces.count(id) ? pieces.at(id) : ""}, {"special", true}});
  std::ofstream(path) << nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}}}, {"added_tokens", added}}.dump();
}

inline const std::string kMark = "\xE2\x96\x81";

// The tiny vocabulary: the ids above, then words from id 5 on.
inline std::map<int64_t, std::string> tiny_pieces() {
  return {{0, "<unk>"}, {1, "<s>"}, {2, "</s>"}, {3, "<bad>"}, {4, "<decoy>"}, {5, kMark + "Hello"},
          {6, kMark + "world"}, {7, ","}, {8, "<0xE2>"}, {9, "<0x82>"}, {10, "<0xAC>"}};
}
inline constexpr int64_t kHello = 5, kWorld = 6, kComma = 7;

// A whole model folder.
inline void write_folder(const std::filesystem::path& folder, const Graphs& o = {}) {
  std::filesystem::create_directories(folder);
  write_encoder(folder / "encoder_model.onnx", o);
  write_decoder(folder / "decoder_model_merged.onnx", o);
  write_tokenizer(folder / "tokenizer.json", tiny_pieces());
}

}  // namespace tivok::test::moonshine
