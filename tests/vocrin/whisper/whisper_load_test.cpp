// Loading Whisper models: GGUF keys and their checks, the weight table, and legacy single files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "kit/kit.h"
#include "test_family.h"
#include "kit/load_refused.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"
#include "whisper/whisper_names.h"

namespace {

using namespace whisper_test;

// The order matters: the default keys come first, then the edit overrides them, and the weights
// are still written from the untouched Geometry. A changed size key therefore disagrees with the
// tensors in the file, which several cases below depend on.
std::string write_with(const char* name, const std::function<void(vocrin_kit::ModelWriter&)>& edit) {
  Geometry g;
  vocrin_kit::ModelWriter w(3);
  write_keys(w, g);
  edit(w);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  EXPECT_TRUE(w.write(path));
  return path;
}

// Writes the edited file, loads it and returns only the status. With out set, the model passes to
// the caller, who must free it; otherwise a loaded model is freed here. A load that sets no model
// leaves *out null.
vocrin_status load_with(const char* name, const std::function<void(vocrin_kit::ModelWriter&)>& edit,
                        vocrin_model** out = nullptr) {
  const std::string path = write_with(name, edit);
  vocrin_model* m = nullptr;
  const vocrin_status st = vocrin_model_load_file(path.c_str(), nullptr, &m);
  if (out != nullptr) *out = m;
  else if (m != nullptr) vocrin_model_free(m);
  return st;
}

// Each case changes one thing in a file that otherwise loads, so the status can be put down to
// that change. The "valid" case, with an empty edit, proves the starting point.
TEST(WhisperLoad, KeyChecks) {
  struct Case {
    const char* name;
    std::function<void(vocrin_kit::ModelWriter&)> edit;
    vocrin_status want;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, VOCRIN_STATUS_OK},
      {"widths differ", [](auto& w) { w.set_u32("stt.whisper.decoder.d_model", 16); }, 4},
      {"dither", [](auto& w) { w.set_f32("stt.frontend.dither", 1e-5f); }, 4},
      {"plain hann passes", [](auto& w) { w.set_str("stt.frontend.window", "hann"); }, 0},
      {"relu", [](auto& w) { w.set_str("stt.whisper.encoder.activation", "relu"); }, 4},
      {"untied head", [](auto& w) { w.set_bool("stt.whisper.decoder.tie_word_embeddings", false); }, 4},
      {"suppress list of uint32",
       [](auto& w) {
         // Ids 1 and 2 lie inside the 48-entry vocabulary, so it is the element type and not the
         // values that gets the list refused.
         const uint32_t v[] = {1, 2};
         gguf_set_arr_data(w.gguf(), "stt.whisper.suppress_tokens", GGUF_TYPE_UINT32, v, 2);
       },
       4},
      {"position table rows", [](auto& w) { w.set_u32("stt.whisper.encoder.max_source_positions", 99); }, 4},
      {"language without its token",
       [](auto& w) {
         // The defaults load further down uses the same language list without setting this flag
         // and succeeds, so it is language detection that makes a token necessary for each
         // language.
         w.set_bool("stt.capability.lang_detect", true);
         const char* l[] = {"en", "", "xx"};
         gguf_set_arr_str(w.gguf(), "general.languages", l, 3);
       },
       4},
  };
  for (const Case& c : cases) EXPECT_EQ(load_with("keys.gguf", c.edit), c.want) << c.name;

  // Defaults: SOT from the start id, no previous-text id, f_max 8000; languages kept without tokens.
  vocrin_model* m = nullptr;
  ASSERT_EQ(load_with("defaults.gguf",
                      [](auto& w) {
                        const char* l[] = {"en", "", "xx"};
                        gguf_set_arr_str(w.gguf(), "general.languages", l, 3);
                        w.set_str("tokenizer.ggml.model", "bpe");
                      },
                      &m),
            0);
  // A static_cast checks nothing at run time; it is right only because the file loaded is a
  // Whisper model.
  auto* wm = static_cast<vocrin::whisper::WhisperModel*>(m);
  EXPECT_EQ(wm->hparams.sot_token_id, kSot);
  // An id of -1 means that the model has no such token.
  EXPECT_EQ(wm->hparams.prev_sot_token_id, -1);
  EXPECT_EQ(wm->hparams.fe.f_max, 8000.0f);
  EXPECT_EQ(wm->tok.model, "gpt2");
  const int32_t h_space_i[] = {7, 26, 8};  // "h", the byte-level space, "i"
  EXPECT_EQ(wm->tok.decode(h_space_i, 3), "h i") << "a \"bpe\" vocabulary decodes as byte-level";
  // The empty entry of the list is dropped and the other two keep their order.
  EXPECT_EQ(wm->language_names, (std::vector<std::string>{"en", "xx"}));
  EXPECT_TRUE(wm->language_tokens.empty());
  EXPECT_STREQ(vocrin_model_arch_string(m), "whisper");
  vocrin_model_free(m);
}

// A legacy file: English-only geometry, random weights under the file's own names.
struct BinWriter {
  std::ofstream out;
  explicit BinWriter(const std::string& p) : out(p, std::ios::binary) {}
  // Writes the four bytes as they lie in memory, so the file takes the byte order of the host.
  void i32(int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
  // One record is the number of dimensions, the name's length, a 0, the dimensions, the name
  // without a terminator, then the values, all 0.01. For {3, 80, 8} that is 3 * 80 * 8 = 1920
  // floats, or 7680 bytes.
  void tensor(const std::string& name, std::vector<int32_t> ne) {
    i32(int32_t(ne.size()));
    i32(int32_t(name.size()));
    i32(0);
    int64_t n = 1;
    for (int32_t e : ne) i32(e), n *= e;
    out.write(name.data(), std::streamsize(name.size()));
    std::vector<float> v(size_t(n), 0.01f);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
  }
};

// Fields must be written in exactly this order, as nothing in the file marks where they begin. The
// parameter layers counts encoder blocks only; the decoder has one. The stream is closed when b is
// destroyed on return, so the caller can open the path at once.
std::string write_bin(const std::string& name, int n_vocab, int layers, bool extra) {
  const std::string path = vocrin_kit::temp_file(name);
  BinWriter b(path);
  const int d = 8, mels = 80, actx = 16, tctx = 8;
  b.i32(0x67676d6c);
  // The fifth value is the encoder's block count and the ninth the decoder's. They have to agree
  // with the blocks written below, as do the widths d and the position counts actx and tctx.
  for (int v : {n_vocab, actx, d, 2, layers, tctx, d, 2, 1, mels, 0}) b.i32(v);
  b.i32(mels);
  b.i32(201);
  // The filter bank has mels rows of 201 values, 80 * 201 = 16080 floats, and must match the two
  // sizes just written.
  std::vector<float> fb(size_t(mels) * 201, 0.001f);
  b.out.write(reinterpret_cast<const char*>(fb.data()), std::streamsize(fb.size() * 4));
  // Only three token strings are stored although n_vocab is above 51000. The names that
  // LegacyFiles looks up, such as "<|0.00|>", are thus not read from the file.
  b.i32(3);
  for (const char* t : {"a", "b", "c"}) {
    const uint32_t n = 1;
    b.out.write(reinterpret_cast<const char*>(&n), 4);
    b.out.write(t, 1);
  }
  b.tensor("encoder.positional_embedding", {d, actx});
  b.tensor("encoder.conv1.weight", {3, mels, d});
  b.tensor("encoder.conv1.bias", {1, d});
  b.tensor("encoder.conv2.weight", {3, d, d});
  b.tensor("encoder.conv2.bias", {1, d});
  b.tensor("encoder.ln_post.weight", {d});
  b.tensor("encoder.ln_post.bias", {d});
  b.tensor("decoder.positional_embedding", {d, tctx});
  b.tensor("decoder.token_embedding.weight", {d, n_vocab});
  b.tensor("decoder.ln.weight", {d});
  b.tensor("decoder.ln.bias", {d});
  // Writes one block: 4 norm tensors, 7 for self-attention and 4 for the feed-forward, 15 in all.
  // With cross set, a further norm pair and 7 attention tensors make 24.
  auto block = [&](const std::string& p, bool cross) {
    for (const char* n : {"attn_ln", "mlp_ln"}) b.tensor(p + n + ".weight", {d}), b.tensor(p + n + ".bias", {d});
    std::vector<std::string> att{"attn."};
    if (cross) att.push_back("cross_attn."), b.tensor(p + "cross_attn_ln.weight", {d}), b.tensor(p + "cross_attn_ln.bias", {d});
    for (const std::string& a : att) {
      for (const char* n : {"query", "key", "value", "out"}) b.tensor(p + a + n + ".weight", {d, d});
      // The key projection has a weight but no bias, so it is absent from this list.
      for (const char* n : {"query", "value", "out"}) b.tensor(p + a + n + ".bias", {d});
    }
    // The feed-forward widens d to 4 * d and back, here 8 to 32 to 8.
    b.tensor(p + "mlp.0.weight", {d, 4 * d});
    b.tensor(p + "mlp.0.bias", {4 * d});
    b.tensor(p + "mlp.2.weight", {4 * d, d});
    b.tensor(p + "mlp.2.bias", {d});
  };
  for (int l = 0; l < layers; ++l) block("encoder.blocks." + std::to_string(l) + ".", false);
  block("decoder.blocks.0.", true);
  // A tensor that the header does not account for; the last part of LegacyFiles expects the load
  // to fail because of it.
  if (extra) b.tensor("alignment_heads", {4});
  return path;
}

// Every case must be refused with a message that holds the given text, so a reader learns which
// key is wrong and its value. Huge counts are included to show that they are turned down by a
// check against the file.
TEST(WhisperLoad, DamagedCountsAndTokenIdsFailWithTheirKey) {
  struct Case {
    std::function<void(vocrin_kit::ModelWriter&)> edit;
    const char* message;
  };
  // The inner lambda captures key and v by value because it runs long after u has returned.
  auto u = [](const char* key, uint32_t v) { return [=](vocrin_kit::ModelWriter& w) { w.set_u32(key, v); }; };
  // Valid ids run from 0 to 47, so kVocab, 48, is the first one outside. The encoder layer count
  // 100000000 is reported through its last block, 99999999. A limit of 1000000 frames needs 500000
  // positions, as the encoder halves the frame count.
  const std::vector<Case> cases = {
      {u("stt.whisper.decoder_start_token_id", kVocab), "stt.whisper.decoder_start_token_id=48 is outside"},
      {u("stt.whisper.no_timestamps_token_id", 1000), "stt.whisper.no_timestamps_token_id=1000 is outside"},
      {u("stt.whisper.prev_sot_token_id", kVocab), "stt.whisper.prev_sot_token_id=48 is outside"},
      {u("stt.whisper.translate_token_id", 99), "stt.whisper.translate_token_id=99 is outside"},
      {u("stt.whisper.sot_token_id", kVocab + 1), "stt.whisper.sot_token_id=49 is outside"},
      {[](auto& w) {
         // The first id is valid and the second is 48 + 2 = 50, so the message has to point at
         // index 1 and not just at the list.
         const int32_t sup[] = {kSot, kVocab + 2};
         gguf_set_arr_data(w.gguf(), "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup, 2);
       },
       "stt.whisper.suppress_tokens[1]=50 is outside"},
      {[](auto& w) {
         const int32_t sup[] = {-3};
         gguf_set_arr_data(w.gguf(), "stt.whisper.begin_suppress_tokens", GGUF_TYPE_INT32, sup, 1);
       },
       "stt.whisper.begin_suppress_tokens[0]=-3 is outside"},
      {u("tokenizer.ggml.eos_token_id", kVocab), "tokenizer.ggml.eos_token_id=48 is outside"},
      {u("stt.whisper.encoder.n_layers", 100000000),
       "stt.whisper.encoder.n_layers=100000000 but the file has no tensor \"enc.blocks.99999999.attn.q.weight\""},
      {u("stt.whisper.decoder.n_layers", 3), "stt.whisper.decoder.n_layers=3 but the file has no tensor"},
      {u("stt.whisper.decoder.vocab_size", 100000000),
       "stt.whisper.decoder.vocab_size=100000000 does not match tensor \"dec.token_embd.weight\""},
      {u("stt.whisper.decoder.max_target_positions", 10000000), "does not match tensor \"dec.pos_emb.weight\""},
      {u("stt.whisper.encoder.max_source_positions", 99), "does not match tensor \"enc.pos_emb.weight\""},
      {u("stt.frontend.n_samples", 1u << 30), "stt.frontend.n_samples=1073741824 gives"},
      {u("stt.frontend.nb_max_frames", 1000000), "stt.frontend.nb_max_frames=1000000 needs 500000 encoder positions"},
      {[](auto& w) {
         // Both lengths get the same value, 2^28 = 268435456, so a mismatch between them cannot be
         // the reason for the refusal.
         w.set_u32("stt.frontend.n_fft", 1u << 28);
         w.set_u32("stt.frontend.win_length", 1u << 28);
       },
       "stt.frontend.n_fft=268435456"},
  };
  for (const Case& c : cases) EXPECT_TRUE(vocrin_kit::load_refused(write_with("damaged.gguf", c.edit), c.message));
}

TEST(WhisperLoad, LegacyFiles) {
  vocrin_model* m = nullptr;
  ASSERT_EQ(vocrin_model_load_file(write_bin("en.bin", 51864, 4, false).c_str(), nullptr, &m), VOCRIN_STATUS_OK);
  auto* wm = static_cast<vocrin::whisper::WhisperModel*>(m);
  EXPECT_STREQ(vocrin_model_variant_string(m), "whisper-tiny.en");
  // The English-only ids are fixed by the vocabulary size: this one is 50362 and the first
  // timestamp follows it at 50363. There are no language, transcribe or translate tokens, hence
  // the -1 values.
  EXPECT_EQ(wm->hparams.no_timestamps_token_id, 50362);
  EXPECT_EQ(wm->hparams.transcribe_token_id, -1);
  EXPECT_EQ(wm->hparams.translate_token_id, -1);
  EXPECT_EQ(wm->tok.token_id("<|0.00|>"), 50363);
  EXPECT_EQ(wm->tok.token_id("<|en|>"), -1);
  EXPECT_EQ(wm->language_names, std::vector<std::string>{"en"});
  EXPECT_EQ(m->caps.lang_detect, 0);
  EXPECT_EQ(m->caps.translate, 0);
  EXPECT_EQ(wm->hparams.suppress_tokens.size(), 84u + 6u);
  EXPECT_EQ(wm->hparams.suppress_tokens.back(), 50361);
  EXPECT_EQ(wm->weights.conv0_b->ne[0], 8);  // the file's [1, d] bias, flattened
  vocrin_model_free(m);

  // The pointer still refers to the freed model, so it is cleared before it is used again.
  m = nullptr;
  // With 20 encoder blocks the variant is plain "whisper", where 4 blocks and the English
  // vocabulary gave "whisper-tiny.en".
  ASSERT_EQ(vocrin_model_load_file(write_bin("multi.bin", 51866, 20, false).c_str(), nullptr, &m), VOCRIN_STATUS_OK);
  wm = static_cast<vocrin::whisper::WhisperModel*>(m);
  EXPECT_STREQ(vocrin_model_variant_string(m), "whisper");
  EXPECT_EQ(wm->language_names.size(), 100u);
  EXPECT_EQ(wm->language_names.back(), "yue");
  EXPECT_EQ(wm->tok.token_id("<|yue|>"), 50358);
  // 51866 - 1506 = 50360, two ids above the last language token, "<|yue|>".
  EXPECT_EQ(wm->hparams.transcribe_token_id, 51866 - 1506);
  vocrin_model_free(m);

  // Cleared so that the null check after the failed load tests the load and not an old pointer.
  m = nullptr;
  EXPECT_EQ(vocrin_model_load_file(write_bin("extra.bin", 51864, 4, true).c_str(), nullptr, &m),
            VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
}

// The tensors of one model file as bytes.
std::vector<char> tensor_bytes(const vocrin_kit::CpuModel& m, const std::string& name) {
  const ggml_tensor* t = m.tensor(name);
  std::vector<char> b(t != nullptr ? ggml_nbytes(t) : 0);
  if (t != nullptr) ggml_backend_tensor_get(t, b.data(), 0, b.size());
  return b;
}

// Writes three files: a base, one with more decoder blocks and the same seed, and one with another
// seed. Comparing bytes shows that a tensor's values depend on its name and the seed, and not on
// the order of writing.
TEST(WhisperLoad, TinyModelValuesAreSeededByTensorName) {
  Geometry g;
  Geometry deeper = g;
  deeper.dec_layers = 3;
  vocrin_kit::CpuModel a, more, other_seed;
  ASSERT_TRUE(a.open(write_model("seeded_a.gguf", g, 7)));
  ASSERT_TRUE(more.open(write_model("seeded_more.gguf", deeper, 7)));
  ASSERT_TRUE(other_seed.open(write_model("seeded_other.gguf", g, 8)));
  for (const char* name : {"enc.blocks.0.attn.q.weight", "dec.blocks.1.ffn.fc2.bias", "dec.token_embd.weight"}) {
    SCOPED_TRACE(name);
    const std::vector<char> bytes = tensor_bytes(a, name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, tensor_bytes(more, name)) << "another layer leaves the others as they were";
    EXPECT_NE(bytes, tensor_bytes(other_seed, name)) << "the seed changes every tensor";
  }
  // The two tensors have the same shape and seed and differ only in the block number in their
  // names.
  EXPECT_NE(tensor_bytes(a, "enc.blocks.0.attn.q.weight"), tensor_bytes(a, "enc.blocks.1.attn.q.weight"));
  EXPECT_EQ(tensor_bytes(a, "frontend.mel_filterbank"), tensor_bytes(other_seed, "frontend.mel_filterbank"))
      << "the front end's tables are computed, not seeded";
  // Block 2 is the third decoder block, which only the deeper geometry has; this proves that the
  // extra layer was really written.
  EXPECT_FALSE(tensor_bytes(more, "dec.blocks.2.self_attn.q.weight").empty());
}

TEST(WhisperLoad, WeightTableChecksEveryTensorOfTheFile) {
  const Geometry g;
  const auto tensors = vocrin::whisper::weight_table().list(vocrin::whisper::table_widths(hparams_of(g)));
  // Outside the blocks the encoder has 7 tensors and the decoder 4; a block has 15 or 24, the same
  // counts that write_bin produces for a legacy file. The first 2 stand apart from both.
  ASSERT_EQ(tensors.size(), 2u + 7u + 15u * size_t(g.enc_layers) + 4u + 24u * size_t(g.dec_layers));
  struct Case {
    const char* label;
    // An edit may change the list of tensors, the way they are written, or both. A null message
    // means that the file must load.
    std::function<void(std::vector<vocrin::TableTensor>&, tivok::test::TinyModel&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a decoder bias left out", [](auto&, auto& m) { m.leave_out.insert("dec.blocks.1.cross_attn.v.bias"); },
       "whisper: missing tensor \"dec.blocks.1.cross_attn.v.bias\""},
      {"a narrow feed-forward",
       [](auto& s, auto&) {
         // The byte counts in the message follow from the shapes: 32 * 64 * 4 = 8192 in the file
         // against 32 * 128 * 4 = 16384 expected.
         for (auto& t : s)
           if (t.name == "enc.blocks.0.ffn.fc1.weight") t.ne = {32, 64};
       },
       "whisper: tensor \"enc.blocks.0.ffn.fc1.weight\" holds 8192 bytes, the hyperparameters give [32, 128] f32 "
       "(16384 bytes)"},
      {"a quantized projection", [](auto&, auto& m) { m.matrix_type = GGML_TYPE_Q8_0; }, nullptr},
      {"F16 kernels", [](auto&, auto& m) { m.conv_type = GGML_TYPE_F16; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vocrin_kit::ModelWriter w(5);
    write_keys(w, g);
    // Each case edits its own copy, so a change does not carry over to the next. The keys still
    // describe g, and the check compares the tensors with them.
    std::vector<vocrin::TableTensor> edited = tensors;
    tivok::test::TinyModel m;
    c.edit(edited, m);
    tivok::test::write_tensors(w, edited, m);
    const std::string path = vocrin_kit::temp_file("table.gguf");
    ASSERT_TRUE(w.write(path));
    if (c.message == nullptr) {
      vocrin_model* model = nullptr;
      EXPECT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
      ASSERT_NE(model, nullptr);
      // This is a reference into the model, so it must not be used after the model is freed below.
      const auto& wt = static_cast<vocrin::whisper::WhisperModel*>(model)->weights;
      // The types must come through loading unchanged. In each of the two cases one of them is
      // edited and the other keeps the default of TinyModel.
      EXPECT_EQ(wt.dec_layers[1].fc2_w->type, m.matrix_type);
      EXPECT_EQ(wt.conv1_w->type, m.conv_type);
      vocrin_model_free(model);
    } else {
      EXPECT_TRUE(vocrin_kit::load_refused(path, c.message));
    }
  }
}

}  // namespace
