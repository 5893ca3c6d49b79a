#pragma once
// A tiny Cohere model folder whose audio carries the whole token sequence the decoder expects:
// sample i is round(1000 × id) of the i-th token fed, the prompt first, then what it is to
// generate. The encoder gives the audio as the cross-attention keys and twice the audio as the
// values. At a step fed n ids at position offset, the decoder emits the sequence's id at
// offset + n, or kBad when something is off: the ids fed are not the sequence's ids at offset,
// the values are not twice the keys, or the self-attention caches are not what it returned at
// the step before (zeros of the full cache shape at offset 0; afterwards a single element
// holding the offset, negated in the values). Every row of the logits but the last peaks at kDecoy.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tiny_speech_models.h"

namespace tivok::test::cohere {

namespace ox = tivok::test::onnx;
using speech::ints;

inline constexpr int64_t kVocab = 32;
inline constexpr int64_t kBad = 2, kDecoy = 3, kEnd = 4;
inline constexpr int64_t kEn = 8, kDe = 9, kZh = 10;
inline constexpr int64_t kHello = 15, kWorld = 16, kComma = 17, kHallo = 18, kWelt = 19;

inline const std::string kMark = "\xE2\x96\x81";

// The tiny vocabulary, by id.
inline std::map<int64_t, std::string> tiny_pieces() {
  return {{0, "<unk>"},
          {1, "<pad>"},
          {kBad, "<bad>"},
          {kDecoy, "<decoy>"},
          {kEnd, "<|endoftext|>"},
          {5, "<|startofcontext|>"},
          {6, "<|startoftranscript|>"},
          {7, "<|emo:undefined|>"},
          {kEn, "<|en|>"},
          {kDe, "<|de|>"},
          {kZh, "<|zh|>"},
          {11, "<|pnc|>"},
          {12, "<|noitn|>"},
          {13, "<|notimestamp|>"},
          {14, "<|nodiarize|>"},
          {kHello, kMark + "Hello"},
          {kWorld, kMark + "world"},
          {kComma, ","},
          {kHallo, kMark + "Hallo"},
          {kWelt, kMark + "Welt"},
          {20, "\xE4\xBD\xA0\xE5\xA5\xBD"}};
}

// The prompt ids of the tiny vocabulary for a language tag id.
inline std::vector<int64_t> prompt(int64_t language) { return {5, 6, 7, language, language, 11, 12, 13, 14}; }

// `prefix` then `generated`: the sequence a run feeds and emits.
inline std::vector<int64_t> sequence(std::vector<int64_t> prefix, const std::vector<int64_t>& generated) {
  prefix.insert(prefix.end(), generated.begin(), generated.end());
  return prefix;
}

// `seconds` of audio carrying `ids`, then silence (id 0).
inline std::vector<float> script(const std::vector<int64_t>& ids, float seconds = 0.5f) {
  std::vector<float> out(std::max(ids.size() + 1, static_cast<size_t>(seconds * speech::kRate)), 0.0f);
  for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<float>(ids[i]) / 1000.0f;
  return out;
}

struct DecoderNames {
  std::string tokens = "tokens";
  std::string self_k = "in_n_layer_self_k_cache";
  std::string self_v = "in_n_layer_self_v_cache";
  std::string cross_k = "n_layer_cross_k";
  std::string cross_v = "n_layer_cross_v";
  std::string offset = "offset";
};

struct Graphs {
  std::string encoder_input = "waveform";  // empty: none declared; it reads "audio", an overridable default
  std::string cross_v_output = "n_layer_cross_v";
  DecoderNames names;
  std::vector<std::string> unused_inputs;  // declared by the decoder with a default, never needed
  std::string logits_output = "logits";
  std::string self_k_output = "out_n_layer_self_k_cache";
  bool flat_logits = false;  // [1, vocabulary] instead of [1, n, vocabulary]
};

inline ox::Initializer floats(const std::string& name, std::vector<int64_t> dims, std::vector<float> v) {
  return {name, std::move(dims), std::move(v)};
}

inline void write_encoder(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {floats("two", {1}, {2.0f})};
  std::string audio = o.encoder_input;
  if (audio.empty()) {
    audio = "audio";
    g.initializers.push_back(floats(audio, {1, 1}, {0.0f}));
  }
  g.inputs = {{audio, {1, "N"}}};
  g.nodes = {{"Identity", {audio}, {"n_layer_cross_k"}}, {"Mul", {audio, "two"}, {o.cross_v_output}}};
  g.outputs = {{"n_layer_cross_k", {1, "N"}}, {o.cross_v_output, {1, "N"}}};
  ox::write_model(path, g);
}

inline void write_decoder(const std::filesystem::path& path, const Graphs& o) {
  const DecoderNames& in = o.names;
  ox::Graph g;
  std::vector<float> range(kVocab), decoy(kVocab);
  for (int64_t v = 0; v < kVocab; ++v) {
    range[v] = static_cast<float>(v);
    decoy[v] = -static_cast<float>((v - kDecoy) * (v - kDecoy));
  }
  g.initializers = {ints("one", {1}),        ints("flat", {-1}),        ints("bad", {kBad}),
                    ints("axis1", {1}),      ints("vocab", {kVocab}),   ints("full", {8, 1, 8, 1024, 128}),
                    ints("compact", {1, 1, 1, 1, 1}), ints("origin", {0, 0, 0, 0, 0}), ints("last_shape", {1, 1, kVocab}),
                    ints("flat_shape", {1, kVocab}),  ints("zero", {0}),
                    floats("two", {1}, {2.0f}),       floats("thousand", {1}, {1000.0f}),
                    floats("range", {kVocab}, range), floats("decoy", {1, 1, kVocab}, decoy)};
  g.inputs = {{in.tokens, {1, "n"}, ox::INT64}, {in.self_k, {"L", "B", "H", "T", "D"}},
              {in.self_v, {"L", "B", "H", "T", "D"}}, {in.cross_k, {1, "N"}}, {in.cross_v, {1, "N"}},
              {in.offset, {}, ox::INT64}};
  for (const auto& name : o.unused_inputs) {
    g.inputs.push_back({name, {1}});
    g.initializers.push_back(floats(name, {1}, {0.0f}));
  }
  const auto add = [&](const char* op, std::vector<std::string> inputs, const std::string& out,
                       std::vector<ox::Attribute> attributes = {}) {
    g.nodes.push_back({op, std::move(inputs), {out}, std::move(attributes)});
  };
  const auto all_of = [&](const std::string& bools, const std::string& out) {
    add("Cast", {bools}, out + "_i", {{"to", int64_t{ox::INT64}}});
    add("ReduceMin", {out + "_i"}, out + "_min", {{"keepdims", int64_t{0}}});
    add("Cast", {out + "_min"}, out, {{"to", int64_t{ox::BOOL}}});
  };
  const auto ids_of = [&](const std::string& samples, const std::string& out) {
    add("Mul", {samples, "thousand"}, out + "_scaled");
    add("Round", {out + "_scaled"}, out + "_round");
    add("Cast", {out + "_round"}, out, {{"to", int64_t{ox::INT64}}});
  };
  // n, and the sequence's ids from offset to offset + n.
  add("Shape", {in.tokens}, "ids_shape");
  add("Gather", {"ids_shape", "axis1"}, "n1", {{"axis", int64_t{0}}});
  add("Reshape", {in.offset, "one"}, "offset1");
  add("Add", {"offset1", "n1"}, "end1");
  add("Slice", {in.cross_k, "offset1", "end1", "axis1"}, "fed_samples");
  ids_of("fed_samples", "fed_ids");
  add("Equal", {"fed_ids", in.tokens}, "same_ids");
  all_of("same_ids", "ok_ids");
  add("Mul", {in.cross_k, "two"}, "twice_k");
  add("Equal", {"twice_k", in.cross_v}, "same_cross");
  all_of("same_cross", "ok_cross");
  add("Reshape", {in.cross_k, "flat"}, "script");
  add("Gather", {"script", "end1"}, "next_sample", {{"axis", int64_t{0}}});
  ids_of("next_sample", "next");
  // The caches: the first element holds ±offset and nothing else is set; at offset 0 they have
  // the full shape.
  add("Cast", {"offset1"}, "offset_f", {{"to", int64_t{ox::FLOAT}}});
  add("Neg", {"offset_f"}, "neg_offset_f");
  add("Equal", {"offset1", "zero"}, "first_step");
  add("Not", {"first_step"}, "later_step");
  for (const auto& [cache, want] : {std::pair{in.self_k, std::string("offset_f")}, {in.self_v, "neg_offset_f"}}) {
    add("Slice", {cache, "origin", "compact"}, cache + "_corner");
    add("Reshape", {cache + "_corner", "one"}, cache + "_first");
    add("Equal", {cache + "_first", want}, cache + "_first_ok");
    add("ReduceL1", {cache}, cache + "_sum", {{"keepdims", int64_t{0}}});
    add("Abs", {want}, cache + "_want_sum");
    add("Equal", {cache + "_sum", cache + "_want_sum"}, cache + "_sum_ok");
    add("Shape", {cache}, cache + "_shape");
    add("Equal", {cache + "_shape", "full"}, cache + "_dims");
    all_of(cache + "_dims", cache + "_full");
    add("Or", {"later_step", cache + "_full"}, cache + "_shape_ok");
    add("And", {cache + "_first_ok", cache + "_sum_ok"}, cache + "_ok_a");
    add("And", {cache + "_ok_a", cache + "_shape_ok"}, cache + "_ok");
  }
  add("Cast", {"n1"}, "n1_f", {{"to", int64_t{ox::FLOAT}}});
  add("Add", {"offset_f", "n1_f"}, "next_offset_f");
  add("Reshape", {"next_offset_f", "compact"}, o.self_k_output);
  add("Neg", {o.self_k_output}, "out_n_layer_self_v_cache");
  add("And", {"ok_ids", "ok_cross"}, "ok_a");
  add("And", {in.self_k + "_ok", in.self_v + "_ok"}, "ok_b");
  add("And", {"ok_a", "ok_b"}, "ok");
  add("Where", {"ok", "next", "bad"}, "token");
  add("Cast", {"token"}, "token_f", {{"to", int64_t{ox::FLOAT}}});
  add("Sub", {"range", "token_f"}, "diff");
  add("Mul", {"diff", "diff"}, "square");
  add("Neg", {"square"}, "peaked");
  if (o.flat_logits) {
    add("Reshape", {"peaked", "flat_shape"}, o.logits_output);
    g.outputs = {{o.logits_output, {1, kVocab}}};
  } else {
    // n − 1 decoy rows, then the token's row.
    add("Sub", {"n1", "one"}, "rows_before");
    add("Concat", {"one", "rows_before", "vocab"}, "decoy_shape", {{"axis", int64_t{0}}});
    add("Expand", {"decoy", "decoy_shape"}, "decoys");
    add("Reshape", {"peaked", "last_shape"}, "last");
    add("Concat", {"decoys", "last"}, o.logits_output, {{"axis", int64_t{1}}});
    g.outputs = {{o.logits_output, {1, "n", kVocab}}};
  }
  g.outputs.push_back({o.self_k_output, {1, 1, 1, 1, 1}});
  g.outputs.push_back({"out_n_layer_self_v_cache", {1, 1, 1, 1, 1}});
  ox::write_model(path, g);
}

// "tokens.txt": one "piece id" line per entry.
inline void write_tokens(const std::filesystem::path& path, const std::map<int64_t, std::string>& pieces) {
  std::ofstream f(path);
  for (const auto& [id, piece] : pieces) f << piece << ' ' << id << '\n';
}

// A whole model folder under the first candidate names.
inline void write_folder(const std::filesystem::path& folder, const Graphs& o = {},
                         const std::map<int64_t, std::string>& pieces = tiny_pieces()) {
  std::filesystem::create_directories(folder);
  write_encoder(folder / "cohere-encoder.int8.onnx", o);
  write_decoder(folder / "cohere-decoder.int8.onnx", o);
  write_tokens(folder / "tokens.txt", pieces);
}

}  // namespace tivok::test::cohere
