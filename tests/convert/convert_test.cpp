// The checkpoint converter (tools/convert/convert) on small checkpoints written here, and on the
// real openai/whisper-tiny that the test set-up converted.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "headless/run_exe.h"
#include "support/process.h"
#include "vocrin.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The two literals are joined at compile time, so TIVOK_SOURCE_DIR has to be defined as a quoted
// string by the build.
const std::string kConvert = TIVOK_SOURCE_DIR "/tools/convert/convert";

// A folder of its own for each object, removed with it. Copying is switched off because two owners
// would each remove the same folder.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tivok-convert-XXXXXX";
    // mkdtemp fills in the X's of this writable array and creates the folder. On failure path
    // stays empty, and the destructor then removes nothing.
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

// The values lie in row-major order, and their number is the product of the shape.
struct Tensor {
  std::vector<int64_t> shape;  // the checkpoint's order: outermost first
  std::vector<float> values;
};

// A small checkpoint of the openai/whisper-* layout: its configuration files and its tensors.
struct Checkpoint {
  // The sizes depend on each other. d and ffn are multiples of 32, the block length of Q8_0, so
  // the matrix rows can be quantised. src is half of the 200 mel frames given in the preprocessor
  // file.
  static constexpr int d = 64, heads = 2, ffn = 128, mels = 16, src = 100, tgt = 24;
  // Byte pieces 0..255, the special tokens, then 22 timestamps the tokenizer file leaves out.
  static constexpr int kEot = 256, kSot = 257, kEn = 258, kDe = 259, kTranslate = 260, kTranscribe = 261,
                       kPrev = 263, kNoTs = 265, kVocab = 288;
  json config, generation, preprocessor, tokenizer;
  // Sorted by name, so the two passes in write() meet the tensors in the same order. The offsets
  // in the header rely on that.
  std::map<std::string, Tensor> tensors;

  // Builds a complete checkpoint that the converter accepts. The refusal tests then edit one thing
  // in it, so whatever is refused is due to that edit.
  Checkpoint() {
    config = {{"model_type", "whisper"},
              {"architectures", {"WhisperForConditionalGeneration"}},
              {"d_model", d},
              {"encoder_layers", 1},
              {"encoder_attention_heads", heads},
              {"encoder_ffn_dim", ffn},
              {"decoder_layers", 1},
              {"decoder_attention_heads", heads},
              {"decoder_ffn_dim", ffn},
              {"num_mel_bins", mels},
              {"max_source_positions", src},
              {"max_target_positions", tgt},
              {"vocab_size", kVocab},
              {"activation_function", "gelu"},
              {"scale_embedding", false},
              {"decoder_start_token_id", kSot},
              {"eos_token_id", kEot},
              {"bos_token_id", kEot}};
    // The ids here must agree with the order of the special tokens below, since the converter gets
    // the same fact from two files.
    generation = {{"no_timestamps_token_id", kNoTs},
                  {"prev_sot_token_id", kPrev},
                  {"is_multilingual", true},
                  {"lang_to_id", {{"<|en|>", kEn}, {"<|de|>", kDe}}},
                  {"task_to_id", {{"transcribe", kTranscribe}, {"translate", kTranslate}}},
                  {"suppress_tokens", {1, 2}},
                  {"begin_suppress_tokens", {kEot}}};
    // The numbers fit together: 2 seconds at 16000 Hz are 32000 samples, and with a hop of 160
    // these give 200 frames.
    preprocessor = {{"feature_size", mels}, {"n_fft", 400},         {"hop_length", 160},  {"sampling_rate", 16000},
                    {"n_samples", 32000},   {"nb_max_frames", 200}, {"chunk_length", 2}};
    json vocab = json::object();
    for (int b = 0; b < 256; ++b) vocab[byte_piece(b)] = b;
    json added = json::array();
    // The position gives the id: entry i becomes 256 + i, so <|notimestamps|> at i = 9 is 265, the
    // value of kNoTs. Reordering this list breaks the k constants.
    const char* specials[] = {"<|endoftext|>",   "<|startoftranscript|>", "<|en|>",        "<|de|>",
                              "<|translate|>",   "<|transcribe|>",        "<|startoflm|>", "<|startofprev|>",
                              "<|nospeech|>",    "<|notimestamps|>"};
    for (int i = 0; i < 10; ++i) added.push_back({{"id", 256 + i}, {"content", specials[i]}, {"special", true}});
    tokenizer = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"\xC4\xA0 t"}}}}, {"added_tokens", added}};

    auto mat = [&](const std::string& n, int64_t out, int64_t in) { add(n, {out, in}); };
    // Norm weights get base 1, biases 0, so the values lie near what such tensors usually hold.
    auto vec = [&](const std::string& n, int64_t w, float base = 0.0f) { add(n, {w}, base); };
    add("model.encoder.conv1.weight", {d, mels, 3});
    vec("model.encoder.conv1.bias", d);
    add("model.encoder.conv2.weight", {d, d, 3});
    vec("model.encoder.conv2.bias", d);
    mat("model.encoder.embed_positions.weight", src, d);
    vec("model.encoder.layer_norm.weight", d, 1.0f);
    vec("model.encoder.layer_norm.bias", d);
    mat("model.decoder.embed_tokens.weight", kVocab, d);
    mat("model.decoder.embed_positions.weight", tgt, d);
    vec("model.decoder.layer_norm.weight", d, 1.0f);
    vec("model.decoder.layer_norm.bias", d);
    auto attention = [&](const std::string& p) {
      for (const char* x : {"q", "k", "v", "out"}) {
        mat(p + x + "_proj.weight", d, d);
        // The layout has no bias for the key projection. The refusal case "an unmapped tensor"
        // adds exactly that one.
        if (std::strcmp(x, "k") != 0) vec(p + x + "_proj.bias", d);
      }
    };
    auto norm = [&](const std::string& p) {
      vec(p + ".weight", d, 1.0f);
      vec(p + ".bias", d);
    };
    auto mlp = [&](const std::string& p) {
      mat(p + "fc1.weight", ffn, d);
      vec(p + "fc1.bias", ffn);
      mat(p + "fc2.weight", d, ffn);
      vec(p + "fc2.bias", d);
    };
    const std::string e = "model.encoder.layers.0.", dd = "model.decoder.layers.0.";
    attention(e + "self_attn.");
    norm(e + "self_attn_layer_norm");
    norm(e + "final_layer_norm");
    mlp(e);
    attention(dd + "self_attn.");
    attention(dd + "encoder_attn.");
    norm(dd + "self_attn_layer_norm");
    norm(dd + "encoder_attn_layer_norm");
    norm(dd + "final_layer_norm");
    mlp(dd);
    // Has to follow the token table's add above: indexing a name that is not there yet would make
    // an empty tensor. The converter compares the two and refuses the checkpoint when they differ.
    tensors["proj_out.weight"] = tensors["model.decoder.embed_tokens.weight"];  // tied
  }

  // Gives the text under which the vocabulary lists one byte, as UTF-8. Control bytes and the
  // space have no visible form, so they get a character of their own.
  static std::string byte_piece(int b) {
    // The byte-level vocabulary's stand-ins: printable bytes as themselves, the rest from U+0100 on.
    static std::map<int, int> code;
    // The table is filled on the first call and kept for the later ones.
    if (code.empty()) {
      int n = 0;
      for (int c = 0; c < 256; ++c) {
        const bool printable = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
        // n moves on for the unprintable bytes alone, so they take consecutive code points: byte 0
        // becomes U+0100 and the space, 32, becomes U+0120, while 'A' stays 'A'.
        code[c] = printable ? c : 256 + n++;
      }
    }
    const int cp = code[b];
    std::string s;
    if (cp < 0x80) s += char(cp);
    else {
      // Two bytes are enough, since no code point here goes beyond U+0143. U+0120 gives C0 | 4 =
      // C4 and 80 | 20 = A0.
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    }
    return s;
  }

  // Puts in a tensor with made-up values, replacing one of the same name; the refusal cases use
  // that to give a tensor another shape or other contents.
  void add(const std::string& name, std::vector<int64_t> shape, float base = 0.0f) {
    int64_t n = 1;
    for (int64_t s : shape) n *= s;
    // The seed comes from the name, so tensors of the same shape differ and a converter that mixed
    // up two of them would be noticed. It also makes an added proj_out.weight differ from the
    // token table.
    uint32_t state = uint32_t(std::hash<std::string>{}(name));
    Tensor t{std::move(shape), {}};
    t.values.resize(size_t(n));
    for (auto& v : t.values) {
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits of the state fit a float exactly and give a number from 0 up to but not
      // including 1. Shifted and scaled that is base - 0.1 to base + 0.1; a draw of 0.5 gives base
      // itself.
      v = base + (float(state >> 8) / float(1 << 24) - 0.5f) * 0.2f;
    }
    tensors[name] = std::move(t);
  }

  // Writes the four JSON files and then the weights in the safetensors layout: the header's length
  // in 8 bytes, the JSON header, and the raw data of all tensors without gaps.
  void write(const fs::path& dir) const {
    fs::create_directories(dir);
    auto put = [&](const char* name, const json& j) { std::ofstream(dir / name) << j.dump(); };
    put("config.json", config);
    put("generation_config.json", generation);
    put("preprocessor_config.json", preprocessor);
    put("tokenizer.json", tokenizer);
    json header = json::object();
    size_t offset = 0;
    for (const auto& [name, t] : tensors) {
      const size_t bytes = t.values.size() * sizeof(float);
      // Offsets count from the end of the header, not from the start of the file, so they can be
      // set before the header's own length is known.
      header[name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
      offset += bytes;
    }
    std::string h = header.dump();
    // Pads with spaces, which JSON ignores, so that the data starts at a multiple of 8. A header
    // of 13 bytes gets 3 spaces; one of 16 gets none, thanks to the outer remainder.
    h.append((8 - h.size() % 8) % 8, ' ');
    std::ofstream f(dir / "model.safetensors", std::ios::binary);
    // Taken after the padding, since the length has to include the spaces. The format wants it in
    // little-endian order, which is the memory layout of a little-endian host.
    const uint64_t n = h.size();
    f.write(reinterpret_cast<const char*>(&n), 8);
    f.write(h.data(), std::streamsize(h.size()));
    for (const auto& [name, t] : tensors)
      f.write(reinterpret_cast<const char*>(t.values.data()), std::streamsize(t.values.size() * sizeof(float)));
  }
};

// Makes one shell word of any text. Inside single quotes nothing but the quote itself is special,
// so it is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the converter through the shell. Its standard error goes into the same output, so the
// refusal messages can be looked for there.
tivok::test::CommandOutput convert(const fs::path& source, const fs::path& out, const std::string& type) {
  return tivok::test::run_command(quote(kConvert) + " " + quote(source.string()) + " " + quote(out.string()) +
                                  " --type " + type + " 2>&1");
}

// A folder that does not exist gives an empty list, not an exception, because of the error code.
// The names come in no particular order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A GGUF file's tensors and data, read with the tensor library.
struct GgufFile {
  explicit GgufFile(const fs::path& path) {
    // With no_alloc false the library creates a context at &ctx and loads the tensor data into it.
    // Both pointers are null beforehand, so a file that fails to load leaves something the
    // destructor can handle.
    gguf_init_params ip{false, &ctx};
    g = gguf_init_from_file(path.c_str(), ip);
  }
  ~GgufFile() {
    if (g != nullptr) gguf_free(g);
    if (ctx != nullptr) ggml_free(ctx);
  }
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;
  ggml_tensor* tensor(const char* name) const { return ctx != nullptr ? ggml_get_tensor(ctx, name) : nullptr; }
  // The tensor's values as floats, whatever type they are stored in. F32 is copied, other types go
  // through the library's own conversion. An unknown name gives an empty list.
  std::vector<float> values(const char* name) const {
    ggml_tensor* t = tensor(name);
    if (t == nullptr) return {};
    std::vector<float> out(size_t(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) std::memcpy(out.data(), t->data, out.size() * sizeof(float));
    else ggml_get_type_traits(t->type)->to_float(t->data, out.data(), int64_t(out.size()));
    return out;
  }
  gguf_context* g = nullptr;
  ggml_context* ctx = nullptr;
};

TEST(ConvertRefusal, StopsWithTheReasonAndWritesNothing) {
  // Each case names the edit and a piece of the text that the converter must print. The missing
  // tensor is reported under its name in the output file, dec.final_norm.bias. The transposed case
  // swaps the 128 by 64 of fc1, hence the shape [64, 128] in the message.
  struct Case {
    const char* what;
    std::function<void(Checkpoint&)> edit;
    std::string message;
  } cases[] = {
      {"another layout", [](Checkpoint& c) { c.config["model_type"] = "wav2vec2"; }, "model type 'wav2vec2'"},
      {"an encoder-only head", [](Checkpoint& c) { c.config["architectures"] = {"WhisperForAudioClassification"}; },
       "WhisperForAudioClassification"},
      {"an unmapped tensor",
       [](Checkpoint& c) { c.add("model.encoder.layers.0.self_attn.k_proj.bias", {Checkpoint::d}); },
       "model.encoder.layers.0.self_attn.k_proj.bias"},
      {"a layer beyond the configured stack",
       [](Checkpoint& c) { c.add("model.decoder.layers.1.fc1.bias", {Checkpoint::ffn}); },
       "model.decoder.layers.1.fc1.bias"},
      {"a transposed projection",
       [](Checkpoint& c) { c.add("model.encoder.layers.0.fc1.weight", {Checkpoint::d, Checkpoint::ffn}); },
       "has shape [64, 128]"},
      {"a missing tensor", [](Checkpoint& c) { c.tensors.erase("model.decoder.layer_norm.bias"); },
       "dec.final_norm.bias"},
      {"an output projection of its own", [](Checkpoint& c) { c.add("proj_out.weight", {Checkpoint::kVocab, 64}); },
       "differs from the token table"},
      {"a scaled embedding", [](Checkpoint& c) { c.config["scale_embedding"] = true; }, "scale_embedding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Checkpoint ck;
    c.edit(ck);
    ck.write(tmp.path / "ckpt");
    // The output gets an empty folder to itself, so that a half-written or temporary file left
    // there by the converter shows in the check below.
    fs::create_directories(tmp.path / "out");
    const auto r = convert(tmp.path / "ckpt", tmp.path / "out" / "m.gguf", "f16");
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_TRUE(entries(tmp.path / "out").empty()) << "left behind: " << ::testing::PrintToString(entries(tmp.path / "out"));
  }
}

TEST(ConvertRefusal, RefusesAFolderWithoutCheckpointAndABadOutputName) {
  TempDir tmp;
  fs::create_directories(tmp.path / "empty");
  auto r = convert(tmp.path / "empty", tmp.path / "m.gguf", "f16");
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find("no config.json"), std::string::npos) << r.output;
  // The checkpoint is valid this time, so the refusal is down to the output's extension.
  Checkpoint().write(tmp.path / "ckpt");
  r = convert(tmp.path / "ckpt", tmp.path / "m.bin", "f16");
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_FALSE(fs::exists(tmp.path / "m.bin"));
}

TEST(ConvertTiny, EveryTypeLoadsWithTheCheckpointsValues) {
  TempDir tmp;
  Checkpoint ck;
  ck.write(tmp.path / "ckpt");
  struct Case {
    const char* type;
    // Matrices and convolution kernels have separate types because the kernels are 3 wide, which
    // does not fill a Q8_0 block of 32; they are F16 in the q8_0 file.
    ggml_type matrix, conv;
    float tolerance;  // relative to the largest magnitude
  } cases[] = {{"f32", GGML_TYPE_F32, GGML_TYPE_F32, 0.0f},
               {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 1e-3f},
               {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 1.0f / 127.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path out = tmp.path / (std::string("m-") + c.type + ".gguf");
    const auto r = convert(tmp.path / "ckpt", out, c.type);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The folder holds the checkpoint and one file for each type done so far. c refers into the
    // array, so &c - cases is its index: 2 entries for f32, 3 for f16, 4 for q8_0.
    EXPECT_EQ(entries(tmp.path).size(), 2u + (&c - cases)) << "a temporary file was left";

    GgufFile f(out);
    ASSERT_NE(f.g, nullptr);
    const struct {
      // The tensor's name in the GGUF file, and below it the name in the checkpoint. The rows take
      // one tensor of each kind: attention, feed-forward, token table, convolution, positions,
      // norm and bias.
      const char* ours;
      const char* theirs;
      ggml_type type;
    } checks[] = {
        {"enc.blocks.0.attn.q.weight", "model.encoder.layers.0.self_attn.q_proj.weight", c.matrix},
        {"dec.blocks.0.cross_attn.k.weight", "model.decoder.layers.0.encoder_attn.k_proj.weight", c.matrix},
        {"enc.blocks.0.ffn.fc1.weight", "model.encoder.layers.0.fc1.weight", c.matrix},
        {"dec.token_embd.weight", "model.decoder.embed_tokens.weight", c.matrix},
        {"enc.conv.1.weight", "model.encoder.conv2.weight", c.conv},
        {"enc.pos_emb.weight", "model.encoder.embed_positions.weight", GGML_TYPE_F32},
        {"dec.blocks.0.norm_cross.weight", "model.decoder.layers.0.encoder_attn_layer_norm.weight", GGML_TYPE_F32},
        {"dec.blocks.0.self_attn.v.bias", "model.decoder.layers.0.self_attn.v_proj.bias", GGML_TYPE_F32},
    };
    for (const auto& k : checks) {
      SCOPED_TRACE(k.ours);
      ggml_tensor* t = f.tensor(k.ours);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->type, k.type);
      const Tensor& src = ck.tensors.at(k.theirs);
      // The tensor library lists the innermost dimension first, the checkpoint the outermost. The
      // shape {128, 64} of fc1 therefore appears as ne[0] = 64 and ne[1] = 128.
      for (size_t i = 0; i < src.shape.size(); ++i) EXPECT_EQ(t->ne[i], src.shape[src.shape.size() - 1 - i]);
      const std::vector<float> got = f.values(k.ours);
      ASSERT_EQ(got.size(), src.values.size());
      float amax = 0.0f, worst = 0.0f;
      for (size_t i = 0; i < got.size(); ++i) {
        amax = std::max(amax, std::fabs(src.values[i]));
        worst = std::max(worst, std::fabs(got[i] - src.values[i]));
      }
      // The f32 file has tolerance 0, so its values must be equal. Q8_0 rounds to steps of a
      // block's largest magnitude over 127; with amax near 0.1 that allows about 0.0008. The small
      // extra covers float rounding in the converted types.
      EXPECT_LE(worst, c.tolerance * amax + (k.type == GGML_TYPE_F32 ? 0.0f : 1e-6f));
    }
    ASSERT_NE(f.tensor("frontend.mel_filterbank"), nullptr);
    // An FFT of 400 points has 400 / 2 + 1 = 201 frequency bins, one row of them for each mel
    // band.
    EXPECT_EQ(f.tensor("frontend.mel_filterbank")->ne[0], 201);
    EXPECT_EQ(f.tensor("frontend.mel_filterbank")->ne[1], Checkpoint::mels);
    const int64_t ts = gguf_find_key(f.g, "tokenizer.ggml.tokens");
    ASSERT_GE(ts, 0);
    // The tokenizer file lists 266 tokens, so the converter has to supply the 22 timestamps up to
    // the configured size of 288.
    EXPECT_EQ(gguf_get_arr_n(f.g, ts), size_t(Checkpoint::kVocab));
    EXPECT_STREQ(gguf_get_arr_str(f.g, ts, Checkpoint::kNoTs + 1), "<|0.00|>");
    // Timestamps advance by 0.02 seconds. The first has id 266, the last 287, and 21 steps later
    // is 0.42.
    EXPECT_STREQ(gguf_get_arr_str(f.g, ts, Checkpoint::kVocab - 1), "<|0.42|>");

    vocrin_model* model = nullptr;
    ASSERT_EQ(vocrin_model_load_file(out.c_str(), nullptr, &model), VOCRIN_STATUS_OK) << r.output;
    vocrin_capabilities caps;
    vocrin_capabilities_init(&caps);
    ASSERT_EQ(vocrin_model_get_capabilities(model, &caps), VOCRIN_STATUS_OK);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_TRUE(caps.translate);
    // The languages are expected in the order of their ids, 258 and 259. In the JSON text "<|de|>"
    // sorts before "<|en|>", so the order in the file would give the opposite.
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_STREQ(caps.languages[1], "de");
    vocrin_model_free(model);
  }
}

// The words of a text, lower case, without punctuation.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  // The added space ends the last word, which would otherwise not be stored. An apostrophe counts
  // as part of a word, so "don't" stays whole. The casts keep bytes above 127 from reaching the
  // character functions as negative numbers.
  for (char ch : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '\'') w += char(std::tolower(static_cast<unsigned char>(ch)));
    else if (!w.empty()) out.push_back(std::exchange(w, {}));
  }
  return out;
}

// Word error rate: the fewest insertions, deletions and substitutions that turn one text into the
// other, over the number of expected words. "a b" against "a c" gives 1 / 2 = 0.5. Many extra
// words can take it above 1, and an empty expectation gives 0.
double word_error(const std::string& expected, const std::string& got) {
  const auto a = words(expected), b = words(got);
  // One row of the distance table is enough. It starts as the cost of inserting the first j words.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Keeps the value of the row above before it is overwritten; in the next column it is the
      // diagonal neighbour.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return a.empty() ? 0.0 : double(row[b.size()]) / double(a.size());
}

// Runs as Convert.WhisperTinyTranscribes, after the set-up converted the hub's checkpoint.
TEST(ConvertedWhisper, TinyTranscribesSpeechThroughTheApplication) {
  const char* dir = std::getenv("TIVOK_TEST_MODELS");
  ASSERT_TRUE(dir != nullptr && dir[0] != '\0') << "TIVOK_TEST_MODELS names the converted models' folder";
  const fs::path model = fs::path(dir) / "whisper-tiny-f32.gguf";
  ASSERT_TRUE(fs::exists(model)) << "openai/whisper-tiny was not converted by the set-up: " << model;
  headless_test::ExeRoot root;
  // The application finds models in its own folder, and the file's name without the extension is
  // the id used with --model below.
  fs::copy_file(model, root.models / "whisper-tiny-f32.gguf");
  const std::string sentence = "Please bring the report to the meeting on Friday morning.";
  const fs::path raw = root.path / "speech-22k.wav", wav = root.path / "speech.wav";
  // The speech is made on the spot and then converted to 16 kHz mono with 16 bits. The && lets a
  // failure of either tool show in the exit code.
  const auto synth = tivok::test::run_command("espeak-ng -v en-us -s 140 -w " + quote(raw.string()) + " " +
                                              quote(sentence) + " && sox " + quote(raw.string()) +
                                              " -r 16000 -c 1 -b 16 " + quote(wav.string()) + " 2>&1");
  ASSERT_EQ(synth.exit_code, 0) << synth.output;

  const auto listed = headless_test::run_exe(root.path, {"--list-models"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("whisper-tiny-f32"), std::string::npos) << listed.out;

  const auto r = headless_test::run_exe(root.path, {"--transcribe-file", wav.string(), "--model", "whisper-tiny-f32"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto text = headless_test::lines_with(r.out + r.err, "text: ");
  ASSERT_EQ(text.size(), 1u) << r.out << r.err;
  // Skips the six characters of "text: ". The sentence has ten words, so a limit of 0.2 allows two
  // wrong ones.
  EXPECT_LE(word_error(sentence, text[0].substr(6)), 0.2) << text[0];
}

}  // namespace

namespace {

// scripts/default_model.sh with its folders under `root` (data, cache, hub cache, build) and
// `env` on top; its standard error.
struct SetupRun {
  // Stays -1 when the script could not be started, so the tests' check for 0 fails.
  int status = -1;
  std::string err;
};

SetupRun default_model(const fs::path& root, std::vector<std::pair<std::string, std::string>> env) {
  tivok::test::ChildOptions o;
  // Settings of the developer's own shell would change what the script does, so they are taken out
  // first. A test that wants TIVOK_DEFAULT_MODEL passes it in env.
  o.unset_env = {"TIVOK_DEFAULT_MODEL", "HF_HUB_OFFLINE", "TIVOK_CONVERT_REPORT"};
  o.set_env = {{"XDG_DATA_HOME", (root / "data").string()},
               {"HF_HOME", (root / "hf").string()},
               {"TIVOK_BUILD_DIR", (root / "build").string()}};
  for (auto& e : env) o.set_env.push_back(std::move(e));
  tivok::test::Child child("/bin/bash", {TIVOK_SOURCE_DIR "/scripts/default_model.sh"}, o);
  if (!child.started()) return {};
  // The output is read to its end before the wait. A child that filled the pipe would otherwise
  // block while this side waits for its exit.
  child.read_all();
  const int status = child.wait();
  return {status, child.err};
}

// Picks the script's own messages, which begin with "setup: ", out of whatever the tools it calls
// print.
std::vector<std::string> setup_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("setup: ", 0) == 0) out.push_back(line);
  return out;
}

TEST(DefaultModel, MadeOnceIntoTheDataFolderUnlessNone) {
  TempDir tmp;
  Checkpoint().write(tmp.path / "whisper-mini");
  // The choice is a checkpoint folder, a colon and the type. The model file is named after both:
  // whisper-mini-f16.gguf.
  const std::string choice = (tmp.path / "whisper-mini").string() + ":f16";
  const fs::path models = tmp.path / "data" / "app.tivok.derizur" / "models";
  const fs::path file = models / "whisper-mini-f16.gguf";

  auto r = default_model(tmp.path, {{"TIVOK_DEFAULT_MODEL", choice}});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(file)) << r.err;
  EXPECT_EQ(entries(models), std::vector<std::string>{"whisper-mini-f16.gguf"});
  vocrin_model* model = nullptr;
  EXPECT_EQ(vocrin_model_load_file(file.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  if (model != nullptr) vocrin_model_free(model);

  // A second start finds the model and leaves it alone, whichever model it would make.
  const auto written = fs::last_write_time(file);
  // Asks for another type on purpose: a script that looked for this exact file name, and not for a
  // model of any kind, would now make a second one.
  r = default_model(tmp.path, {{"TIVOK_DEFAULT_MODEL", (tmp.path / "whisper-mini").string() + ":q8_0"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(setup_lines(r.err).empty()) << r.err;
  EXPECT_EQ(entries(models), std::vector<std::string>{"whisper-mini-f16.gguf"});
  // An unchanged time shows that the file was not made again under the same name, which the
  // listing could not tell.
  EXPECT_EQ(fs::last_write_time(file), written);

  TempDir other;
  r = default_model(other.path, {{"TIVOK_DEFAULT_MODEL", "none"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_FALSE(fs::exists(other.path / "data")) << "none made a folder";
}

TEST(DefaultModel, APortableBuildGetsItBesideTheExecutable) {
  TempDir tmp;
  Checkpoint().write(tmp.path / "whisper-mini");
  fs::create_directories(tmp.path / "build" / "bin");
  // This marker file beside the executable makes the build a portable one; the model then belongs
  // in Data/models next to it.
  std::ofstream(tmp.path / "build" / "bin" / "portable") << "Tivok Derizur Portable Mode\n";
  const auto r = default_model(tmp.path, {{"TIVOK_DEFAULT_MODEL", (tmp.path / "whisper-mini").string() + ":q8_0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(tmp.path / "build" / "bin" / "Data" / "models" / "whisper-mini-q8_0.gguf")) << r.err;
  EXPECT_FALSE(fs::exists(tmp.path / "data")) << "wrote into the XDG data folder of a portable build";
}

// Having no default model must not stop the start, so the script ends with 0 in both cases and
// gives the reason, and how to switch the attempt off, in a single line.
TEST(DefaultModel, AnUnreachableHubOrARefusedCheckpointSaysSoInOneLine) {
  TempDir tmp;
  Checkpoint bad;
  bad.config["model_type"] = "wav2vec2";
  bad.write(tmp.path / "not-whisper");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    const char* reason;
  } cases[] = {
      // Nothing listens on the loopback's discard port: the connection is refused at once.
      {"unreachable hub", {{"HF_ENDPOINT", "http://127.0.0.1:9"}}, "openai/whisper-base"},
      {"refused layout", {{"TIVOK_DEFAULT_MODEL", (tmp.path / "not-whisper").string()}}, "model type 'wav2vec2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const auto r = default_model(root.path, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = setup_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;  // what it makes, then why it could not
    EXPECT_EQ(lines[1].rfind("setup: no default speech model: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("TIVOK_DEFAULT_MODEL=none"), std::string::npos) << lines[1];
    const fs::path models = root.path / "data" / "app.tivok.derizur" / "models";
    // Holds when the folder is empty as well as when it was not created. A partly written model
    // would fail it.
    EXPECT_TRUE(entries(models).empty()) << ::testing::PrintToString(entries(models));
  }
}

TEST(DefaultModel, AFolderWithAModelIsLeftAlone) {
  TempDir tmp;
  const fs::path models = tmp.path / "data" / "app.tivok.derizur" / "models";
  for (const char* existing : {"catalog-model.gguf", "onnx-model-folder"}) {
    SCOPED_TRACE(existing);
    // Each round starts with just its own entry; the file of the first round would otherwise still
    // be there and decide the second.
    fs::remove_all(models);
    fs::create_directories(models);
    // Models come as a single file or as a folder, and the script has to respect both. The
    // contents do not matter: a file holding one letter counts.
    if (std::strstr(existing, ".gguf") != nullptr) std::ofstream(models / existing) << "x";
    else fs::create_directories(models / existing);
    // The hub address refuses connections, so a script that tried to fetch a model anyway would
    // report it and fail the check on its messages.
    const auto r = default_model(tmp.path, {{"HF_ENDPOINT", "http://127.0.0.1:9"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(setup_lines(r.err).empty()) << r.err;
    EXPECT_EQ(entries(models), std::vector<std::string>{existing});
  }
}

}  // namespace
