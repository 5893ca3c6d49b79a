// Every built-in family's tiny model with one key spoiled: the load refuses it, naming the key,
// before any run. The rows are the values the mutant sweep found crashing, aborting, exhausting
// memory or passing a load they could not compute with, and the bounds each key has.
#include <gtest/gtest.h>

#include <gguf.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mutants/family_rows.h"
#include "mutants/gguf_mutants.h"
#include "test_family.h"

namespace {

struct Spoil {
  const char* arch;
  const char* key;
  double value;         // written in the key's own type
  const char* refusal;  // what the load's message holds
  bool names_key = true;  // the message holds the key as well
};

constexpr double kMax32 = 2147483647.0, kAll32 = 4294967295.0;

const Spoil kSpoils[] = {
    // Front-end sizes the mel front end cannot compute with (a crash, an abort, gigabytes).
    {"sortformer", "stt.frontend.n_fft", 0, "stt.frontend.n_fft=0 is outside [1, 32768]"},
    {"sortformer", "stt.frontend.n_fft", kAll32, "stt.frontend.n_fft=-1 is outside [1, 32768]"},
    {"sortformer", "stt.frontend.win_length", 1000000, "stt.frontend.win_length=1000000 is outside [1, "},
    {"sortformer", "stt.frontend.hop_length", 0, "stt.frontend.hop_length=0 is outside [1, "},
    {"sortformer", "stt.frontend.num_mels", kMax32, "stt.frontend.num_mels=2147483647 is outside [8, 4096]"},
    {"voxtral_realtime", "stt.frontend.hop_length", 1000000, "stt.frontend.hop_length=1000000 is outside [1, "},
    {"voxtral_realtime", "stt.frontend.num_mels", 1000000, "stt.frontend.num_mels=1000000 is outside [1, 4096]"},
    {"voxtral", "stt.frontend.n_fft", kMax32, "stt.frontend.n_fft=2147483647 is outside [1, 32768]"},
    {"canary_qwen", "stt.frontend.hop_length", 1000000, "stt.frontend.hop_length=1000000 is outside [1, "},
    {"whisper", "stt.frontend.sample_rate", kMax32, "stt.frontend.sample_rate=2147483647 is outside [1000, 384000]"},
    {"sortformer", "stt.frontend.sample_rate", 1, "stt.frontend.sample_rate=1 is outside [1000, 384000]"},
    {"voxtral", "stt.frontend.sample_rate", kMax32, "stt.frontend.sample_rate=2147483647 is outside [1000, 384000]"},
    {"parakeet", "stt.frontend.num_mels", 79, "stt.frontend.num_mels=79 is not a multiple of the subsampling factor 8"},
    // Windows of gigabytes.
    {"voxtral", "stt.frontend.n_samples", kMax32, "stt.frontend.n_samples=2147483647 is outside [0, "},
    {"moss", "stt.frontend.n_samples", kMax32, "stt.frontend.n_samples=2147483647 is outside [0, "},
    // Layer counts and widths that size allocations, and factors the graphs do not implement.
    {"sortformer", "stt.sortformer.encoder.n_layers", kMax32, "stt.sortformer.encoder.n_layers=2147483647 is outside [1, "},
    {"sortformer", "stt.sortformer.encoder.subsampling_factor", 1, "stt.sortformer.encoder.subsampling_factor=1 is outside [8, 8]"},
    {"sortformer", "stt.sortformer.transformer.n_heads", kAll32, "stt.sortformer.transformer.n_heads=-1 is outside [1, "},
    {"sortformer", "stt.sortformer.stream.chunk_len", 1000000, "stt.sortformer.stream.chunk_len=1000000 is outside [1, "},
    {"parakeet", "stt.parakeet.encoder.n_layers", kMax32, "stt.parakeet.encoder.n_layers=2147483647 is outside [1, "},
    {"parakeet", "stt.parakeet.predictor.n_layers", kMax32, "stt.parakeet.predictor.n_layers=2147483647 is outside [1, "},
    {"parakeet", "stt.parakeet.encoder.subsampling_factor", 9, "stt.parakeet.encoder.subsampling_factor=9 is outside [8, 8]"},
    {"canary", "stt.canary.encoder.n_layers", kMax32, "stt.canary.encoder.n_layers=2147483647 is outside [1, "},
    {"cohere_asr", "stt.cohere.encoder.n_layers", kMax32, "stt.cohere.encoder.n_layers=2147483647 is outside [1, "},
    // A layer count below the layers the file holds.
    {"whisper", "stt.whisper.decoder.n_layers", 1, "stt.whisper.decoder.n_layers=1 is below the 2 layers the file holds"},
    {"gigaam", "stt.gigaam.encoder.n_layers", 1, "stt.gigaam.encoder.n_layers=1 is below the 2 layers the file holds"},
    // Token ids outside the vocabulary (an abort in the first run's row lookup).
    {"voxtral_realtime", "tokenizer.ggml.bos_token_id", 1000000, "tokenizer.ggml.bos_token_id=1000000 is outside the "},
    {"voxtral", "tokenizer.ggml.bos_token_id", kMax32, "tokenizer.ggml.bos_token_id=2147483647 is outside the "},
    {"canary", "stt.canary.special.startoftranscript_id", 1000000, "=1000000 is outside the vocabulary"},
    {"canary", "stt.canary.special.lang.en_id", 1000000, "=1000000 is outside the vocabulary"},
    // Norm epsilons below 0 (an abort in the first run's norm).
    {"canary_qwen", "stt.canary_qwen.decoder.rms_norm_eps", -1, "stt.canary_qwen.decoder.rms_norm_eps=-1 is outside (0, 1]"},
    {"funasr_nano", "stt.funasr_nano.adaptor.layer_norm_eps", -1, "=-1 is outside (0, 1]"},
    {"moss", "stt.moss.decoder.rms_norm_eps", -1e30, "stt.moss.decoder.rms_norm_eps=-1e+30 is outside (0, 1]"},
    {"voxtral", "stt.voxtral.decoder.rms_norm_eps", -1, "=-1 is outside (0, 1]"},
    {"voxtral_realtime", "stt.voxtral_realtime.encoder.rms_norm_eps", 0, "=0 is outside (0, 1]"},
    // Values the load took and the first run refused: mel bands the encoder does not read, a
    // context without room for one window, encoder layers that do not exist, a stem that leaves a
    // clip no frames, a multilingual model without its task token.
    {"voxtral", "stt.frontend.num_mels", 17, "voxtral: stt.frontend.num_mels=17 differs from stt.voxtral.encoder.num_mel_bins=16"},
    {"voxtral_realtime", "stt.frontend.num_mels", 17, "stt.frontend.num_mels=17 differs from stt.voxtral_realtime.encoder.num_mel_bins=16"},
    {"moss", "stt.frontend.num_mels", 9, "moss: encoder num_mel_bins (8) != frontend num_mels (9)", false},
    {"moss", "stt.frontend.hop_length", 161, "moss: a window of 3200 samples (stt.frontend.n_samples) is not a multiple of", false},
    {"moss", "stt.moss.encoder.max_source_positions", 9, "gives 10 encoder frames, more than stt.moss.encoder.max_source_positions=9"},
    {"moss", "stt.moss.audio_token_id", 1, "moss: stt.moss.audio_token_id=1 is also a prompt or digit token"},
    {"moss", "stt.moss.decoder.max_position_embeddings", 1, "stt.moss.decoder.max_position_embeddings=1 is outside [257, "},
    {"qwen3_asr", "stt.qwen3_asr.decoder.max_position_embeddings", 1, "stt.qwen3_asr.decoder.max_position_embeddings=1 is outside [305, "},
    {"voxtral_realtime", "stt.voxtral_realtime.decoder.max_position_embeddings", 1, "stt.voxtral_realtime.decoder.max_position_embeddings=1 is outside [64, "},
    {"canary_qwen", "stt.canary_qwen.decoder.max_position_embeddings", 1, "stt.canary_qwen.decoder.max_position_embeddings=1 is outside [289, "},
    {"funasr_nano", "stt.funasr_nano.decoder.max_position_embeddings", 1, "stt.funasr_nano.decoder.max_position_embeddings=1 is outside [305, "},
    {"granite_speech", "stt.granite.decoder.max_position_embeddings", 1, "stt.granite.decoder.max_position_embeddings=1 is outside [321, "},
    {"voxtral", "stt.frontend.nb_max_frames", 17, "voxtral: a window of 17 frames (stt.frontend.nb_max_frames) is not 2 x", false},
    {"voxtral", "stt.frontend.n_samples", 2559, "voxtral: a window of 2559 samples (stt.frontend.n_samples) gives 15 frames", false},
    {"voxtral", "stt.voxtral.decoder.max_position_embeddings", 1, "stt.voxtral.decoder.max_position_embeddings=1 is outside [468, "},
    {"granite_speech_nar", "stt.granite_nar.encoder.layer_indices[0]", 1000000, "stt.granite_nar.encoder.layer_indices[0]=1000000 is outside ["},
    {"moonshine", "stt.moonshine.conv_stem.strides[0]", 1000000, "stt.moonshine.conv_stem.strides[0]=1000000 is outside [1, "},
    {"whisper", "stt.capability.lang_detect", 1, "whisper: stt.capability.lang_detect is on, but the file lists no language"},
    // A rotary factor that rotates nothing (an empty tensor aborts the first run).
    {"moonshine_streaming", "stt.moonshine_streaming.partial_rotary_factor", 1e-30, "rotates no dimension"},
};

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& base_model(const char* arch) {
  static std::map<std::string, std::string> written;
  auto at = written.find(arch);
  if (at == written.end()) {
    for (const auto& row : vocrin_mutants::kRows)
      if (std::string(row.arch) == arch) at = written.emplace(arch, bytes_of(row.write())).first;
  }
  return at->second;
}

// The bytes of `value` in the key's type.
uint64_t encode(vocrin_mutants::Type type, double value) {
  using vocrin_mutants::Type;
  if (type == Type::F32) {
    const float f = float(value);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  }
  if (type == Type::F64) {
    uint64_t u;
    std::memcpy(&u, &value, 8);
    return u;
  }
  return uint64_t(int64_t(value));
}

class KeyRefusals : public testing::TestWithParam<Spoil> {};

std::string spoil_name(const testing::TestParamInfo<Spoil>& info) {
  std::string n = std::string(info.param.arch) + "_" + info.param.key + "_" + std::to_string(info.index);
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

TEST_P(KeyRefusals, LoadRefusesTheFileNamingTheKey) {
  const Spoil& s = GetParam();
  const std::string& base = base_model(s.arch);
  ASSERT_FALSE(base.empty()) << "no tiny model of " << s.arch;
  const vocrin_mutants::Head head = vocrin_mutants::parse_head(base);
  ASSERT_TRUE(head.ok);
  const vocrin_mutants::Value* v = nullptr;
  for (const auto& value : head.values)
    if (!value.tensor && value.key == s.key) v = &value;
  ASSERT_NE(v, nullptr) << s.arch << "'s tiny model has no numeric key " << s.key;
  std::string spoiled = base;
  vocrin_mutants::write_value(&spoiled, *v, encode(v->type, s.value));
  const std::string path = vocrin_test::temp_path(spoil_name({s, 0}) + ".gguf");
  vocrin_test::write_bytes(path, spoiled);

  vocrin_test::LogCapture log;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  const vocrin_status st = vocrin_model_load_file(path.c_str(), &lp, &model);
  EXPECT_EQ(st, VOCRIN_STATUS_GGUF_LOAD_ERROR) << s.arch << " " << s.key << "=" << s.value;
  EXPECT_EQ(model, nullptr);
  vocrin_model_free(model);
  bool named = false;
  std::string lines;
  for (const auto& l : log.lines()) {
    lines += "\n  " + l.text;
    named = named || ((!s.names_key || l.text.find(s.key) != std::string::npos) &&
                      l.text.find(s.refusal) != std::string::npos);
  }
  EXPECT_TRUE(named) << s.arch << " " << s.key << "=" << s.value << ": no message names the key with \"" << s.refusal
                     << "\"; the load said:" << lines;
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, KeyRefusals, testing::ValuesIn(kSpoils), spoil_name);

// `base` with its key/value pairs changed by `edit` (the tensor data kept as it is).
std::string with_keys(const std::string& base, const std::function<void(gguf_context*)>& edit) {
  const std::string path = vocrin_test::temp_path("key_table_base.gguf");
  vocrin_test::write_bytes(path, base);
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(path.c_str(), ip);
  if (g == nullptr) return {};
  const size_t data = gguf_get_data_offset(g);
  edit(g);
  std::string out(gguf_get_meta_size(g), '\0');
  gguf_get_meta_data(g, out.data());
  gguf_free(g);
  return out + base.substr(data);
}

// What a load of `bytes` logs when it is refused; "loaded" when it is not.
std::string refusal_of(const std::string& bytes, const std::string& name) {
  const std::string path = vocrin_test::temp_path(name + ".gguf");
  vocrin_test::write_bytes(path, bytes);
  vocrin_test::LogCapture log;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  const vocrin_status st = vocrin_model_load_file(path.c_str(), &lp, &model);
  vocrin_model_free(model);
  if (st == VOCRIN_STATUS_OK) return "loaded";
  std::string lines = "status " + std::to_string(int(st));
  for (const auto& l : log.lines()) lines += "\n  " + l.text;
  return lines;
}

class KeyTables : public testing::TestWithParam<vocrin_mutants::Row> {};

// Each key of the family's table dropped (a required one), given a value of another type, and set
// outside its range (below its least and above its greatest constant, and to -1 as a u32, which
// every non-negative range refuses); a float set to NaN. Every one is refused by the load with a
// message that names the key.
TEST_P(KeyTables, EveryKeyDroppedOrSpoiledIsRefusedNamingIt) {
  using vocrin::KeyType;
  const vocrin_mutants::Row& row = GetParam();
  if (!row.keys) GTEST_SKIP() << row.arch << " reads its keys without a table";
  const std::string base = bytes_of(row.write());
  ASSERT_EQ(refusal_of(base, std::string("key_table_") + row.arch), "loaded");
  const std::vector<vocrin::KeySpec> specs = row.keys();
  ASSERT_FALSE(specs.empty());
  for (const vocrin::KeySpec& k : specs) {
    const char* key = k.key.c_str();
    std::vector<std::pair<std::string, std::function<void(gguf_context*)>>> spoils;
    if (k.required) spoils.push_back({"dropped", [key](gguf_context* g) { gguf_remove_key(g, key); }});
    if (k.type == KeyType::string)
      spoils.push_back({"a number", [key](gguf_context* g) { gguf_set_val_u32(g, key, 7); }});
    else
      spoils.push_back({"a text", [key](gguf_context* g) { gguf_set_val_str(g, key, "7"); }});
    if (k.type == KeyType::u32) {
      if (k.lo && *k.lo >= 1)
        spoils.push_back({"below " + std::to_string(*k.lo),
                          [key, v = uint32_t(*k.lo - 1)](gguf_context* g) { gguf_set_val_u32(g, key, v); }});
      if (k.hi && *k.hi >= 0 && *k.hi < int64_t(INT32_MAX))
        spoils.push_back({"above " + std::to_string(*k.hi),
                          [key, v = uint32_t(*k.hi + 1)](gguf_context* g) { gguf_set_val_u32(g, key, v); }});
      if (!k.lo || *k.lo >= 0)
        spoils.push_back({"-1", [key](gguf_context* g) { gguf_set_val_u32(g, key, UINT32_MAX); }});
    }
    if (k.type == KeyType::f32)
      spoils.push_back({"NaN", [key](gguf_context* g) { gguf_set_val_f32(g, key, std::nanf("")); }});
    for (const auto& [what, edit] : spoils) {
      const std::string said = refusal_of(with_keys(base, edit), std::string("key_table_") + row.arch + "_spoiled");
      EXPECT_NE(said, "loaded") << row.arch << ": " << k.key << " " << what;
      EXPECT_NE(said.find(k.key), std::string::npos)
          << row.arch << ": " << k.key << " " << what << " is refused without naming the key: " << said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, KeyTables, testing::ValuesIn(vocrin_mutants::kRows),
                         [](const testing::TestParamInfo<vocrin_mutants::Row>& info) { return std::string(info.param.arch); });

}  // namespace
