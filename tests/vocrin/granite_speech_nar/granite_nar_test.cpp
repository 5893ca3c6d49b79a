// The Granite Speech NAR family on tiny random models: the load's checks and refusals, the
// capabilities and limits, the stacked features and host tables, the encoder, projector and
// decoder against the torch reference, the pooled BPE CTC and the slot collapse against numpy, and
// the run (the word, silence, no BPE head, the context limit).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "granite_speech_nar/tiny_granite_nar.h"
#include "kit/kit.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace granite_nar_test;
namespace gn = vocrin::granite_nar;
namespace key = vocrin::granite_nar::key;

// Makes a key edit that sets one unsigned value. The key is held as a bare pointer, so it must
// outlive the edit; the constants and literals passed here do.
auto u32 = [](const char* k, uint32_t v) { return [k, v](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };

using BadFile = vocrin_kit::BadFile<Geometry, KeyEdit>;

// Each case gives a label, a geometry, a key edit, the tensors to leave out and the message
// expected. A case should break one rule, since a file with two faults may be refused for the
// other one.
TEST(GraniteNarLoad, EveryCheckRefusesItsFileWithItsMessage) {
  Geometry one_layer, wide_context, big_bpe, uneven;
  one_layer.layers = 1;
  // Index -1 exists at any depth, so the layer count is what gets refused and not a capture that
  // points past the only block.
  one_layer.layer_indices = {-1};
  // The message's lower bound of 6 is context - 1, the farthest two frames of one block can be
  // apart.
  wide_context.context = 7;  // rows up to 5 + 6, past the table's 2 x 5 + 1
  big_bpe.blank = 3;         // classes = vocabulary, blank 3: the top class is a token id
  // A window of 6 frames can't be cut into whole groups of 4.
  uneven.downsample = 4;
  // The vocabulary size appears in several messages, so it is computed and not typed in; a longer
  // test vocabulary won't break them.
  const std::string V = std::to_string(vocab_size());
  const BadFile cases[] = {
      {"int32 key", {}, [](gguf_context* g) { gguf_set_val_i32(g, key::kEncHidden, 32); }, {},
       "granite_nar: required KV \"stt.granite_nar.encoder.hidden\" missing or wrong type"},
      {"missing key", {}, [](gguf_context* g) { gguf_remove_key(g, key::kTxtResidualMultiplier); }, {},
       "granite_nar: required KV \"stt.granite_nar.text.residual_multiplier\" missing or wrong type"},
      {"indices type", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kLayerIndices, "-1"); }, {},
       "granite_nar: encoder.layer_indices wrong type"},
      {"chars type", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kCtcChars, 3); }, {},
       "granite_nar: ctc_chars wrong type"},
      {"capture count", {}, u32(key::kPrjNumEncoderLayers, 3), {},
       "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
      {"llm dim", {}, u32(key::kPrjLlmDim, 40), {}, "granite_nar: dec_hidden (32) != prj_llm_dim (40)"},
      {"no eos", {}, [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.eos_token_id"); }, {},
       "granite_nar: tokenizer has no eos_token_id"},
      {"eos outside", {}, [](gguf_context* g) { gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 99); }, {},
       "tokenizer.load: tokenizer.ggml.eos_token_id=99 is outside the " + V + " tokens of tokenizer.ggml.tokens"},
      {"vocab", {}, u32(key::kTxtVocabSize, 40), {}, "granite_nar: tokenizer vocab (" + V + ") != dec_vocab_size (40)"},
      {"one layer", one_layer, {}, {}, "granite_nar: stt.granite_nar.encoder.n_layers=1 is outside [2, "},
      {"position rows", wide_context, {}, {},
       "granite_nar: stt.granite_nar.encoder.max_pos_emb=5 is outside [6, 1048576]"},
      {"bpe ids", big_bpe, u32(key::kBpeOutputDim, uint32_t(vocab_size() + 1)), {},
       "granite_nar: BPE CTC token " + V + " is outside the vocabulary of " + V + " tokens (stt.granite_nar.text.vocab_size)"},
      {"no downsample", {}, u32(key::kPrjDownsampleRate, 0), {}, "granite_nar: stt.granite_nar.projector.downsample_rate=0 is outside [1, 6]"},
      {"uneven windows", uneven, {}, {},
       "granite_nar: projector.block_size (6) is not a multiple of projector.downsample_rate (4)"},
      {"projector width", {}, u32(key::kPrjEncoderDim, 16), {},
       "granite_nar: stt.granite_nar.projector.encoder_dim=16 is outside [32, 32]"},
      {"input width", {}, u32(key::kEncInputDim, 20), {},
       "granite_nar: stt.granite_nar.encoder.input_dim=20 is outside [16, 16]"},
      {"kv heads", {}, u32(key::kTxtNKvHeads, 3), {}, "granite_nar: text.n_heads (4) is not a multiple of text.n_kv_heads (3)"},
      {"bpe tensor", {}, {}, {"enc.ctc_bpe.bias"}, "granite_nar: missing tensor \"enc.ctc_bpe.bias\""},
      {"block tensor", {}, {}, {"prj.blocks.1.ffn_fc2.bias"}, "granite_nar: missing tensor \"prj.blocks.1.ffn_fc2.bias\""},
      {"filterbank size", {}, u32(key::kFrontendNFft, 384), {}, "granite_nar: tensor \"frontend.mel_filterbank\" holds"},
  };
  // The generic lambda keeps write_model's default arguments usable, which a plain function
  // pointer would lose.
  vocrin_kit::expect_refused(cases, "bad_nar_", [](const auto&... a) { return write_model(a...); });
}

// Loads a file with two optional keys absent and checks the values that stand in for them, then
// the figures the model derives at load: capabilities, context limits and the folded batch norm.
TEST(GraniteNarLoad, DefaultsCapabilitiesAndTheFold) {
  Geometry g;
  g.layer_indices.clear();  // absent: the last block alone
  Loaded l;
  // Capture starts before the load, because the message looked for below is logged while the file
  // is being opened.
  vocrin_test::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_defaults.gguf", g, 7, [](gguf_context* f) {
    gguf_remove_key(f, key::kBpeBlankId);
  })));
  // An absent blank id is mentioned in the log by its key, but must not be logged as an error.
  for (const auto& line : log.lines()) EXPECT_NE(line.level, VOCRIN_LOG_ERROR) << line.text;
  EXPECT_TRUE(log.contains("stt.granite_nar.encoder.bpe_blank_id"));
  const gn::Hparams& hp = l.m()->hparams;
  EXPECT_EQ(hp.layer_indices, (std::vector<int32_t>{-1}));
  EXPECT_EQ(hp.bpe_blank_id, 0);
  EXPECT_EQ(hp.pad_mode, "reflect");
  EXPECT_EQ(hp.mel_norm, "htk");
  EXPECT_TRUE(hp.ctc_chars.empty());
  EXPECT_EQ(hp.eos_id, kEos);
  EXPECT_EQ(hp.bos_id, kBos);
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "granite-speech-nar");
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_NONE);
  // 6 x 160 x ((512 - 256) / 2) x 2000 / 16000
  EXPECT_EQ(caps.max_audio_ms, 15360u);
  EXPECT_EQ(vocrin_model_supports(l.model, VOCRIN_FEATURE_FAMILY_3), 1);
  EXPECT_EQ(l.m()->ops->run_batch, nullptr);
  const gn::ContextLimits& lim = l.m()->limits;
  EXPECT_TRUE(lim.present);
  EXPECT_EQ(lim.max_positions, 512);
  EXPECT_EQ(lim.output_reserve, 256);
  // An audio token covers 3 stacked frames of 2 mel frames, each 160 samples: 60 ms at 16 kHz. The
  // 512 positions less the reserve of 256 leave 256 tokens, and 256 x 60 gives the 15360 ms
  // checked above.
  EXPECT_DOUBLE_EQ(lim.ms_per_audio_token, 3.0 * 2 * 160 * 1000 / 16000);
  EXPECT_EQ(lim.kv_values_per_token, 2 * 8 * 2 * 2);
  // The fold: scale = w / sqrt(var + 1e-5), shift = b - mean x scale.
  const gn::EncoderBlock& b = l.m()->weights.enc_blocks[2];
  // The width must equal the length of these tensors, since the reads below copy exactly X floats
  // from each one.
  const size_t X = 64;
  std::vector<float> w(X), bias(X), mean(X), var(X), scale(X), shift(X);
  // The pairs hold pointers, so copying them in the loop is harmless: each read still lands in the
  // named vector.
  for (auto [t, v] : {std::pair{b.bn_w, &w}, std::pair{b.bn_b, &bias}, std::pair{b.bn_mean, &mean},
                      std::pair{b.bn_var, &var}, std::pair{b.bn_scale, &scale}, std::pair{b.bn_shift, &shift}})
    ggml_backend_tensor_get(t, v->data(), 0, X * 4);
  for (size_t c = 0; c < X; ++c) {
    // Batch norm is (x - mean) / sqrt(var + eps) x w + b. Multiplied out, that is x times this
    // scale plus the shift, so inference needs one multiply and one add per channel. The epsilon
    // has to be the same as in the fold or the values drift for small variances.
    const float s = w[c] / std::sqrt(var[c] + 1e-5f);
    EXPECT_FLOAT_EQ(scale[c], s);
    EXPECT_FLOAT_EQ(shift[c], bias[c] - mean[c] * s);
  }
}

// The head is optional as a whole: with none of it in the file the pointer stays null and the load
// succeeds. A head with its bias alone missing is refused, as the "bpe tensor" case above shows.
TEST(GraniteNarLoad, WithoutABpeHeadTheFileLoadsAndTranscribesNothing) {
  Geometry g;
  g.bpe_head = false;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_no_bpe.gguf", g)));
  EXPECT_EQ(l.m()->weights.ctc_bpe_w, nullptr);
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "");
  // Finding no text is a successful result, not a failure, so the session is valid and one segment
  // still spans the full second.
  EXPECT_TRUE(l.session->valid);
  ASSERT_EQ(l.session->segments.size(), 1u);
  EXPECT_EQ(l.session->segments[0].end_ms, 1000);
  EXPECT_TRUE(l.s()->audio_embeds.empty()) << "neither projector nor decoder ran";
}

// Works on bare hyperparameters, with no model file. In the first case 4096 - 256 positions at 3
// tokens a window give 1280 windows; each holds 15 stacked frames of 20 ms, or 300 ms, and 1280 x
// 300 is 384000. The zeros come from a reserve that uses up all the positions, from a rate above
// the block size, which leaves no token per window, and from a zero block, hop or sample rate,
// where nothing can be worked out.
TEST(GraniteNarLoad, MaxAudioMsAndTokensPerWindow) {
  const struct {
    int block, downsample, hop, rate, positions;
    uint64_t ms;
  } cases[] = {
      {15, 5, 160, 16000, 4096, 384000},  // R = 3: 15 x 160 x 1280 x 2000 / 16000
      {15, 5, 160, 16000, 256, 0},        {15, 5, 160, 16000, 200, 0},  {15, 20, 160, 16000, 4096, 0},
      {15, 0, 160, 16000, 4096, 384000},  // no rate: 3 tokens a window
      {0, 5, 160, 16000, 4096, 0},        {15, 5, 0, 16000, 4096, 0},   {15, 5, 160, 0, 4096, 0},
  };
  for (const auto& c : cases) {
    gn::Hparams hp;
    hp.block_size = c.block, hp.downsample_rate = c.downsample, hp.hop_length = c.hop, hp.sample_rate = c.rate;
    hp.max_position_embeddings = c.positions;
    EXPECT_EQ(gn::max_audio_ms(hp), c.ms) << c.block << " " << c.downsample << " " << c.positions;
  }
}

// Compares the stacked features with the frontend's own mel output, then tries clips around the
// shortest length that can make one stacked frame.
TEST(GraniteNarEncoder, FeaturesPairFramesAndShortClipsFail) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_features.gguf")));
  const vocrin::MelFrontend& fe = *l.m()->frontend;
  const std::vector<float> pcm = chirp(4000);
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(fe.compute(pcm.data(), 4000, mel, &mels, &frames, 2), VOCRIN_STATUS_OK);
  std::vector<float> out;
  int32_t T = 0;
  ASSERT_EQ(gn::compute_features(fe, pcm.data(), 4000, 2, &out, &T), VOCRIN_STATUS_OK);
  // Two mel frames make one stacked frame, and the division drops an odd one at the end.
  EXPECT_EQ(T, frames / 2);
  ASSERT_EQ(out.size(), size_t(T) * 16);
  // The mel buffer is laid out one mel band after another. The distance between bands comes from
  // the buffer's size, so the check doesn't assume that a band holds exactly the reported number
  // of frames.
  const size_t stride = mel.size() / size_t(mels);
  // The first and last rows are enough to catch a wrong offset or stride. Row i holds the 8 bands
  // of frame 2i, then the 8 bands of frame 2i + 1, so row 3 pairs frames 6 and 7.
  for (int32_t i : {0, T - 1})
    for (int32_t k = 0; k < 8; ++k) {
      EXPECT_EQ(out[size_t(i) * 16 + size_t(k)], mel[size_t(k) * stride + size_t(2 * i)]);
      EXPECT_EQ(out[size_t(i) * 16 + 8 + size_t(k)], mel[size_t(k) * stride + size_t(2 * i + 1)]);
    }
  // The frame counts of short clips: an odd count loses its last frame; one frame is too few.
  for (int n : {160, 320, 480, 640}) {
    // The frontend's own count decides what to expect, so the test doesn't repeat its padding
    // rule.
    ASSERT_EQ(fe.compute(pcm.data(), n, mel, &mels, &frames, 2), VOCRIN_STATUS_OK);
    const vocrin_status st = gn::compute_features(fe, pcm.data(), n, 2, &out, &T);
    if (frames / 2 >= 1) {
      EXPECT_EQ(st, VOCRIN_STATUS_OK) << n;
      EXPECT_EQ(T, frames / 2) << n;
    } else {
      EXPECT_EQ(st, VOCRIN_STATUS_INVALID_ARGUMENT) << n;
    }
  }
  vocrin_test::LogCapture log;
  // A single sample can't fill a stacked frame. The failure has to come out of the public call as
  // an invalid argument, with the failing step named in the log.
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 1, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite_nar run: mel/stack failed ("));
}

TEST(GraniteNarEncoder, PositionRowsAndTheLastBlockMask) {
  // For a block of 3 the offsets run from +2 to -2, and adding the table's centre, 5, gives rows 7
  // down to 3: 2 x 3 - 1 entries.
  EXPECT_EQ(gn::rel_pos_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
  const float inf = INFINITY;
  // The second argument is the number of real frames in the last block. Columns past it are closed
  // for every query, padded queries included, so each row keeps an open entry and softmax doesn't
  // turn into NaN.
  EXPECT_EQ(gn::last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
  EXPECT_EQ(gn::last_block_mask(3, 3), std::vector<float>(9, 0.0f));
  // A remainder of 0 means that the last block is full, not empty, so nothing is closed. Treating
  // it as "no valid frames" would close every column.
  EXPECT_EQ(gn::last_block_mask(3, 0), std::vector<float>(9, 0.0f));
  // T = c: one block, all zero; T = c + 1: two blocks, the second open in its first column only.
  EXPECT_EQ(gn::block_mask_input(4, 4), std::vector<float>(16, 0.0f));
  // Two 4 x 4 masks lie back to back, so the second block starts at value 16.
  std::vector<float> two(32, 0.0f);
  for (int q = 0; q < 4; ++q)
    for (int k = 1; k < 4; ++k) two[16 + size_t(q) * 4 + size_t(k)] = -inf;
  EXPECT_EQ(gn::block_mask_input(4, 5), two);
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_geometry.gguf")));
  // The last field is no_alloc: the graphs built here get shapes and links but no data, which is
  // all these checks read.
  ggml_init_params p{size_t(64) << 20, nullptr, true};
  // The block count is T / 4 rounded up, and the pad fills the last block: 9 frames take 3 blocks
  // and 3 zero frames. A whole number of blocks has no pad tensor at all.
  for (const auto& [T, blocks, pad] : {std::tuple{4, 1, false}, std::tuple{5, 2, true}, std::tuple{9, 3, true}}) {
    ggml_context* ctx = ggml_init(p);
    const gn::EncoderGraph eg = gn::build_encoder_graph(ctx, l.m()->weights, l.m()->hparams, T);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_EQ(eg.n_blocks, blocks) << T;
    EXPECT_EQ(eg.zero_pad != nullptr, pad) << T;
    if (pad) {
      EXPECT_EQ(eg.zero_pad->ne[1], blocks * 4 - T);
    }
    EXPECT_EQ(eg.cat_out->ne[0], 64) << "two captures of 32";
    std::vector<std::string> names;
    for (const auto& [n, t] : eg.dumps) names.push_back(n);
    // The stage names are a contract with the reference tests below, which look tensors up by
    // them.
    for (const char* want : {"enc.block.0.out", "enc.block.1.out", "enc.block.2.out", "enc.block.3.out",
                             "enc.block.0.post_ff1", "enc.ctc_logits"})
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    ggml_free(ctx);
  }
  // Layer indices past either end have no block.
  for (int32_t bad : {5, -5}) {
    // A copy, so the loaded model keeps its own indices for the next pass.
    gn::Hparams hp = l.m()->hparams;
    hp.layer_indices = {bad};
    ggml_context* ctx = ggml_init(p);
    vocrin_test::LogCapture log;
    // A bad index has to give a null graph and a message that names it, not a graph with fewer
    // captures than the projector's weights were sized for.
    EXPECT_EQ(gn::build_encoder_graph(ctx, l.m()->weights, hp, 8).graph, nullptr);
    EXPECT_TRUE(log.contains("granite_nar encoder: missing capture for layer index " + std::to_string(bad)));
    ggml_free(ctx);
  }
}

// ---- the networks against torch ----------------------------------------------------------------

std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const char* block,
                       const char* stage, const std::function<void(vocrin_kit::ModelWriter&)>& inputs) {
  // A case file holds a complete model plus the stage wanted and its inputs. Geometry and seed
  // have to be those of the model under test, or the two sides would compute with different
  // weights.
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", block);
  w.set_str("cfg.stage", stage);
  inputs(w);
  const std::string path = vocrin_kit::temp_file(name);
  // A failed write gives an empty path.
  return w.write(path) ? path : std::string();
}

void set(ggml_tensor* t, const void* data) {
  // An input that the requested stage doesn't depend on may be left out of the graph and so have
  // no buffer, and writing to it would abort. The data must hold ggml_nbytes(t) bytes in the
  // tensor's own type.
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

void set_zero(ggml_tensor* t) {
  if (t == nullptr || t->buffer == nullptr) return;
  // The zeros are floats, so this is for F32 tensors.
  const std::vector<float> z(size_t(ggml_nelements(t)), 0.0f);
  set(t, z.data());
}

std::vector<float> encoder_stage(const Loaded& l, int T, const std::vector<float>& feat, const std::string& stage) {
  // Declared outside the lambdas because the first one fills it while building and the second one
  // reads its input tensors. This relies on the graph being built before the inputs are set.
  gn::EncoderGraph eg;
  const gn::Hparams& hp = l.m()->hparams;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        eg = gn::build_encoder_graph(ctx, l.m()->weights, hp, T);
        // The named outputs are tried first, then the dumps. An unknown stage gives a null tensor.
        for (auto [n, t] : {std::pair{"enc.cat_out", eg.cat_out}, std::pair{"enc.mid_blank_probs", eg.mid_blank_probs},
                            std::pair{"enc.ctc_bpe_logits", eg.bpe_logits}})
          if (stage == n) return t;
        for (const auto& [n, t] : eg.dumps)
          if (n == stage) return t;
        return nullptr;
      },
      [&] {
        set(eg.mel_in, feat.data());
        // Row indices and mask depend on the block size and on T, so they are made afresh for each
        // call, with the helpers tested above.
        const auto rows = gn::rel_pos_rows(hp.context_size, hp.max_pos_emb);
        set(eg.pos_rows, rows.data());
        const auto mask = gn::block_mask_input(hp.context_size, T);
        set(eg.block_mask, mask.data());
        // Null when T is a whole number of blocks; set_zero then does nothing.
        set_zero(eg.zero_pad);
      });
}

TEST(GraniteNarNetwork, EncoderMatchesTheTorchReference) {
  // 1 s: 50 stacked frames, 13 blocks of 4 with the last one half full.
  for (const uint32_t seed : {12u, 13u}) {
    Geometry g;
    // Mixes an index counted from the front with one counted from the back, and makes three
    // captures, so cat_out widens.
    if (seed == 13) g.layer_indices = {0, 3, -3};
    SCOPED_TRACE(seed);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_enc.gguf", g, seed)));
    const std::vector<float> pcm = chirp(16000);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
    // The reference gets the features the run itself computed. A difference can then come from the
    // network alone and not from the frontend.
    const std::vector<float> feat = l.s()->features;
    const int T = l.s()->T;
    ASSERT_EQ(feat.size(), size_t(T) * 16);
    // The order matters: the checks after the loop pick the references by position, 4 for the
    // character logits, 7 for the BPE logits and 8 for the captures. Add new stages at the end.
    const char* stages[] = {"enc.input_linear.out", "enc.block.0.post_attn", "enc.block.0.post_conv", "enc.block.1.out",
                            "enc.ctc_logits",       "enc.mid_blank_probs",   "enc.block.3.out",       "enc.ctc_bpe_logits",
                            "enc.cat_out"};
    std::vector<std::string> cases;
    for (const char* st : stages)
      cases.push_back(write_case(std::string("nar_enc_") + st + ".case", g, seed, "granite_nar.network", st,
                                 [&](vocrin_kit::ModelWriter& w) { w.add_values("in.feat", {16, T}, feat); }));
    // All cases go to the reference in one call.
    ASSERT_TRUE(vocrin_kit::run_reference(cases));
    // Stages run roughly from input to output, so the first mismatch reported points at the layer
    // where the two sides part.
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_TRUE(vocrin_kit::all_close(encoder_stage(l, T, feat, stages[i]), vocrin_kit::read_reference(cases[i]),
                                        vocrin_kit::kF32Tolerance))
          << stages[i];
    // The loop above checks graphs rebuilt by the test. These three checks hold what the session
    // stored during the real run to the same references.
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->bpe_logits, vocrin_kit::read_reference(cases[7]), vocrin_kit::kF32Tolerance))
        << "the run's BPE logits";
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->captured, vocrin_kit::read_reference(cases[8]), vocrin_kit::kF32Tolerance))
        << "the run's captures";
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->ctc_logits, vocrin_kit::read_reference(cases[4]), vocrin_kit::kF32Tolerance))
        << "the run's character CTC logits";
  }
}

std::vector<float> projector_out(const Loaded& l, const gn::Hparams& hp, int T, const std::vector<float>& enc,
                                 bool qformer, gn::ProjectorGraph* pg) {
  // The caller owns pg and can look at the window counts afterwards. Its tensor pointers should be
  // compared with null at most then, since the graph's context belongs to the compute call.
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        *pg = gn::build_projector_graph(ctx, l.m()->weights, hp, T);
        return qformer ? pg->qformer_out : pg->out;
      },
      [&] {
        set(pg->enc_in, enc.data());
        // The pad tensor exists only when the last window is short.
        set_zero(pg->t_pad_zero);
      });
}

// Runs the projector on random input, apart from the encoder, at lengths below, on and between
// window boundaries.
TEST(GraniteNarNetwork, ProjectorMatchesTheTorchReference) {
  const Geometry g;
  const uint32_t seed = 21;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_prj.gguf", g, seed)));
  // T = 1: one window of 5 pad frames; 12: two whole windows; 20: four windows, the last padded.
  const struct {
    int T, windows, pad;
  } cases_of[] = {{1, 1, 5}, {12, 2, 0}, {20, 4, 4}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  for (const auto& cs : cases_of) {
    SCOPED_TRACE(cs.T);
    // 64 values a frame: two captures of 32 side by side.
    std::vector<float> enc(size_t(cs.T) * 64);
    // The same array goes into the case file and into the graph, so both sides see identical input
    // whatever numbers the generator draws.
    for (float& v : enc) v = dist(rng);
    std::vector<std::string> cases;
    for (const char* st : {"proj.out", "proj.qformer.out"})
      cases.push_back(write_case(std::string("nar_prj_") + st + ".case", g, seed, "granite_nar.projector", st,
                                 [&](vocrin_kit::ModelWriter& w) { w.add_values("in.enc", {64, cs.T}, enc); }));
    ASSERT_TRUE(vocrin_kit::run_reference(cases));
    gn::ProjectorGraph pg;
    EXPECT_TRUE(vocrin_kit::all_close(projector_out(l, l.m()->hparams, cs.T, enc, false, &pg),
                                      vocrin_kit::read_reference(cases[0]), vocrin_kit::kF32Tolerance));
    EXPECT_EQ(pg.windows, cs.windows);
    EXPECT_EQ(pg.pad, cs.pad);
    // Each window of 6 frames, padded or not, yields 6 / 3 = 2 query tokens.
    EXPECT_EQ(pg.n_query_tokens, cs.windows * 2);
    EXPECT_EQ(pg.t_pad_zero != nullptr, cs.pad > 0);
    EXPECT_TRUE(vocrin_kit::all_close(projector_out(l, l.m()->hparams, cs.T, enc, true, &pg),
                                      vocrin_kit::read_reference(cases[1]), vocrin_kit::kF32Tolerance));
  }
  // The weights stay as loaded and one field of the copy changes. 24 doesn't divide by 5, so the
  // width of a head would be a fraction; the builder must refuse before it reshapes anything.
  gn::Hparams bad = l.m()->hparams;
  bad.prj_n_heads = 5;
  ggml_init_params p{size_t(16) << 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  vocrin_test::LogCapture log;
  EXPECT_EQ(gn::build_projector_graph(ctx, l.m()->weights, bad, 12).graph, nullptr);
  EXPECT_TRUE(log.contains("granite_nar projector: prj_hidden (24) % n_heads (5) != 0"));
  ggml_free(ctx);
}

std::vector<float> decoder_logits(const Loaded& l, int n_audio, const std::vector<float>& audio,
                                  const std::vector<int32_t>& ids) {
  // Shared by the two lambdas: the build step fills it, and the input step reads the tensors and
  // n_total from it.
  gn::DecoderGraph dg;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        dg = gn::build_decoder_graph(ctx, l.m()->weights, l.m()->hparams, n_audio, int32_t(ids.size()));
        return dg.text_logits;
      },
      [&] {
        set(dg.audio_in, audio.data());
        set(dg.text_ids, ids.data());
        // Positions count 0, 1, 2 and so on over the whole sequence, audio and text together, so
        // the text slots don't start again at zero.
        std::vector<int32_t> pos(size_t(dg.n_total));
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = int32_t(i);
        set(dg.positions, pos.data());
      });
}

// The cases cover a key/value head for each query head, one for every two, and one for all four.
// The scalings of 0 and -2 check that both sides treat values that aren't positive in the same
// way.
TEST(GraniteNarNetwork, DecoderMatchesTheTorchReference) {
  const struct {
    int heads, kv_heads;
    float scaling;
  } cases_of[] = {{4, 4, 1.5f}, {4, 2, 1.0f}, {4, 1, 0.0f}, {4, 2, -2.0f}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const auto& cs : cases_of) {
    SCOPED_TRACE(testing::Message() << cs.heads << "/" << cs.kv_heads << " scaling " << cs.scaling);
    Geometry g;
    g.dec_heads = cs.heads, g.dec_kv_heads = cs.kv_heads, g.logits_scaling = cs.scaling;
    const uint32_t seed = 31;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_dec.gguf", g, seed)));
    const int n_audio = 6;
    std::vector<float> audio(size_t(n_audio) * 32);
    for (float& v : audio) v = dist(rng);
    std::vector<int32_t> ids;
    // Three ids become eos 5 eos 9 eos 14 eos, 7 slots, with one more eos to reach the minimum of
    // 8.
    gn::build_text_slots({5, 9, 14}, kEos, &ids);
    ASSERT_EQ(ids.size(), 8u);
    // Case files take float values; ids this small survive the conversion exactly.
    const std::vector<float> ids_f(ids.begin(), ids.end());
    const std::string c = write_case("nar_dec.case", g, seed, "granite_nar.decoder", "dec.text_logits",
                                     [&](vocrin_kit::ModelWriter& w) {
                                       w.add_values("in.audio", {32, n_audio}, audio);
                                       w.add_values("in.ids", {int64_t(ids.size())}, ids_f);
                                     });
    ASSERT_TRUE(vocrin_kit::run_reference({c}));
    const std::vector<float> got = decoder_logits(l, n_audio, audio, ids);
    EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(c), vocrin_kit::kF32Tolerance));
    // Both directions: a later slot reaches the earlier slots' logits.
    std::vector<int32_t> later = ids;
    // Only the last slot differs between the two runs.
    later[7] = 20;
    const std::vector<float> moved = decoder_logits(l, n_audio, audio, later);
    ASSERT_EQ(moved.size(), got.size());
    double diff = 0.0;
    // Adds up the first row alone, the logits of slot 0. Under a causal mask that row couldn't
    // depend on slot 7 and the sum would be zero.
    for (size_t i = 0; i < size_t(vocab_size()); ++i) diff += std::fabs(moved[i] - got[i]);
    EXPECT_GT(diff, 1e-4) << "slot 0 sees slot 7";
  }
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("nar_dec_bad.gguf")));
  ggml_init_params p{size_t(16) << 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  vocrin_test::LogCapture log;
  // A sequence with no audio tokens is refused with a null graph.
  EXPECT_EQ(gn::build_decoder_graph(ctx, l.m()->weights, l.m()->hparams, 0, 8).graph, nullptr);
  EXPECT_TRUE(log.contains("granite_nar decoder: invalid (n_audio=0, n_text=8)"));
  ggml_free(ctx);
}

// ---- pooled CTC and slots ----------------------------------------------------------------------

// Rows of V logits, each peaking at its class (a negative class: a flat row).
std::vector<float> rows_of(const std::vector<int>& classes, int V) {
  // A flat row has its maximum at class 0, the first of equal values. The collapse test uses this
  // to check how ties are settled.
  std::vector<float> r(classes.size() * size_t(V), 0.0f);
  for (size_t t = 0; t < classes.size(); ++t)
    if (classes[t] >= 0) r[t * size_t(V) + size_t(classes[t])] = 3.0f;
  return r;
}

// With blank 0, class k stands for token k - 1, so class 5 comes out as 4; with blank 7 the class
// is the token id. Frames are pooled by importance, so in the sixth case the class 6 of frame 1,
// at weight 0, doesn't count. Equal neighbouring windows merge, unless a blank window or one with
// no importance lies between them. With blank 7, a window that peaks at class 0 still gives
// nothing.
TEST(GraniteNarDecode, PooledBpeCtcCollapsesWindows) {
  const int V = 10;
  const struct {
    const char* label;
    std::vector<int> classes;
    std::vector<float> importance;
    int window, blank;
    std::vector<int32_t> want;
  } cases[] = {
      {"[A][A]", {5, 5, 5, 5}, {1, 1, 1, 1}, 2, 0, {4}},
      {"[A][empty][A]", {5, 5, 5, 5, 5, 5}, {1, 1, 0, 0, 1, 1}, 2, 0, {4, 4}},
      {"[A][blank][A]", {5, 5, 0, 0, 5, 5}, {1, 1, 1, 1, 1, 1}, 2, 0, {4, 4}},
      {"blank 7 keeps the class", {5, 5, 7, 7, 3}, {1, 1, 1, 1, 1}, 2, 7, {5, 3}},
      {"blank 7 on entry 0's maximum", {0, 0, 4}, {1, 1, 1}, 1, 7, {4}},
      {"importance weighs frames", {5, 6, 6, 6}, {1, 0, 0.01f, 0.02f}, 2, 0, {4, 5}},
      {"a short last window", {2, 2, 3}, {1, 1, 1}, 2, 0, {1, 2}},
      {"silence", {5, 5}, {0, 0}, 1, 0, {}},
  };
  for (const auto& c : cases) {
    // Starts with a stray value, so a decoder that appends without clearing would fail.
    std::vector<int32_t> out{99};
    const std::vector<float> logits = rows_of(c.classes, V);
    gn::bpe_ctc_decode(c.importance, logits.data(), V, int32_t(c.classes.size()), c.window, c.blank, &out);
    EXPECT_EQ(out, c.want) << c.label;
  }
  std::vector<int32_t> out{1};
  const std::vector<float> logits = rows_of({5, 5}, V);
  vocrin_test::LogCapture log;
  // One importance value for two frames: the decoder must stop before it reads past the end and
  // leave the output empty, not stale.
  gn::bpe_ctc_decode({1}, logits.data(), V, 2, 1, 0, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 1 entries, need >= 2"));
  // In turn a vocabulary with no class besides the blank, no frames, and a window of no length,
  // which would otherwise be a division by zero or an endless loop.
  for (const auto& [v, t, w] : {std::tuple{1, 2, 1}, std::tuple{10, 0, 1}, std::tuple{10, 2, 0}}) {
    out = {1};
    gn::bpe_ctc_decode({1, 1}, logits.data(), v, t, w, 0, &out);
    EXPECT_TRUE(out.empty()) << v << " " << t << " " << w;
  }
}

// Slots put an eos before, between and after the ids: n ids take 2n + 1 slots, with at least 8. So
// 3 ids are padded from 7 to 8, 4 ids take 9, and none give 8 eos. The collapse undoes this by
// merging equal neighbours first and dropping eos second.
TEST(GraniteNarDecode, SlotsAndTheirCollapse) {
  std::vector<int32_t> slots;
  gn::build_text_slots({4, 5, 6}, 2, &slots);
  EXPECT_EQ(slots, (std::vector<int32_t>{2, 4, 2, 5, 2, 6, 2, 2}));
  gn::build_text_slots({4, 5, 6, 7}, 2, &slots);
  EXPECT_EQ(slots, (std::vector<int32_t>{2, 4, 2, 5, 2, 6, 2, 7, 2}));
  gn::build_text_slots({}, 2, &slots);
  EXPECT_EQ(slots, std::vector<int32_t>(8, 2));
  const int V = 8, eos = 2;
  // The order of the two steps shows in the first case: 5 5 eos 5 gives 5 5, because the eos parts
  // the last 5 from the others. Dropping eos first would merge them all into a single 5.
  const struct {
    std::vector<int> classes;
    std::vector<int32_t> want;
  } cases[] = {{{5, 5, eos, 5}, {5, 5}}, {{5, eos, eos, 6}, {5, 6}}, {{5, 5, 6, 6}, {5, 6}}, {{eos, eos}, {}},
               {{-1, 3}, {0, 3}}};
  for (const auto& c : cases) {
    std::vector<int32_t> out{9};
    const std::vector<float> logits = rows_of(c.classes, V);
    gn::collapse_slots(logits.data(), V, int32_t(c.classes.size()), eos, &out);
    EXPECT_EQ(out, c.want);
  }
}

// Random logits against an independent implementation reach combinations that the hand-written
// cases above don't list.
TEST(GraniteNarDecode, PooledCtcAndCollapseMatchTheNumpyReference) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f), unit(0.0f, 1.0f);
  const int T = 60, S = 40;
  // A vocabulary of several chunks of the pooled search too, with the windows shared by threads.
  for (const auto& [V, blank] : {std::pair{9, 0}, std::pair{9, 4}, std::pair{600, 0}, std::pair{600, 4}}) {
    SCOPED_TRACE(testing::Message() << "V " << V << " blank " << blank);
    std::vector<float> logits(size_t(T) * V), importance(T), slot_logits(size_t(S) * V);
    for (float& v : logits) v = dist(rng);
    for (float& v : slot_logits) v = dist(rng);
    // t / 3 is the window number, so windows 2, 7, 12 and 17 of the 20 have no importance and take
    // the empty-window path.
    for (int t = 0; t < T; ++t) importance[size_t(t)] = (t / 3) % 5 == 2 ? 0.0f : unit(rng);
    vocrin_kit::ModelWriter w;
    w.set_str("kit.block", "granite_nar.bpe_ctc");
    // Must match the window of 3 passed to bpe_ctc_decode below.
    w.set_u32("cfg.window", 3);
    w.set_u32("cfg.blank", uint32_t(blank));
    w.add_values("in.logits", {V, T}, logits);
    w.add_values("in.importance", {T}, importance);
    const std::string pooled = vocrin_kit::temp_file("nar_pooled.case");
    ASSERT_TRUE(w.write(pooled));
    vocrin_kit::ModelWriter c;
    c.set_str("kit.block", "granite_nar.collapse");
    // The collapse has no blank; the same number serves as its eos, so two different ids are tried
    // there too.
    c.set_u32("cfg.eos", uint32_t(blank));
    c.add_values("in.logits", {V, S}, slot_logits);
    const std::string collapse = vocrin_kit::temp_file("nar_collapse.case");
    ASSERT_TRUE(c.write(collapse));
    ASSERT_TRUE(vocrin_kit::run_reference({pooled, collapse}));
    std::vector<int32_t> got;
    const std::vector<float> want = vocrin_kit::read_reference(pooled);
    // An empty reference would let a decoder that returns nothing pass.
    EXPECT_FALSE(want.empty());
    // Splitting the windows among threads must not change the result or its order, so both counts
    // are held to one reference.
    for (const int threads : {1, 3}) {
      gn::bpe_ctc_decode(importance, logits.data(), V, T, 3, blank, &got, threads);
      // The reference comes back as floats, so the ids are converted; they are small enough to
      // compare exactly.
      EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want) << threads << " threads";
    }
    gn::collapse_slots(slot_logits.data(), V, S, blank, &got);
    const std::vector<float> want_c = vocrin_kit::read_reference(collapse);
    EXPECT_FALSE(want_c.empty());
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want_c);
  }
}

// ---- the run -----------------------------------------------------------------------------------

TEST(GraniteNarRun, TheWordItsSegmentAndTheAudioTokens) {
  // Goes through the public call from samples to text, with a model whose output is fixed, so the
  // exact text can be checked.
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_word_model("nar_word.gguf")));
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "derizur");
  // The word-start mark decodes to a space. The raw text keeps it and the text handed to the
  // caller doesn't.
  EXPECT_EQ(l.session->raw_text, " derizur") << "as decoded";
  EXPECT_EQ(vocrin_returned_timestamp_kind(l.session), VOCRIN_TIMESTAMPS_NONE);
  // The family offers no timestamps, so no token entries are given, though the text isn't empty.
  EXPECT_TRUE(l.session->tokens.empty());
  ASSERT_EQ(l.session->segments.size(), 1u);
  EXPECT_EQ(l.session->segments[0].text, l.session->text);
  EXPECT_EQ(l.session->segments[0].start_ms, 0);
  EXPECT_EQ(l.session->segments[0].end_ms, 1000);
  // 50 frames: 9 windows of 2 queries, capped at 50 / 3 = 16 audio tokens.
  EXPECT_EQ(l.s()->T, 50);
  EXPECT_EQ(l.s()->n_audio, 16);
  // 32 values for each audio token, the decoder's width. Tokens past the cap must not be left in
  // the buffer.
  EXPECT_EQ(l.s()->audio_embeds.size(), size_t(16) * 32);
}

TEST(GraniteNarRun, SilenceGivesAnEmptyTextAndOneSegment) {
  Geometry g;
  g.word = true;
  g.blank = 0;
  // The mid-depth head on its blank: every window's importance is zero.
  vocrin_kit::ModelWriter w(7);
  // The keys come from the shared writer, but the weights are filled in here, as this test needs
  // its own bias on the character head.
  write_keys(w, g);
  {
    const auto tensors = gn::model_tensors(hparams_of(g));
    tivok::test::TinyModel m;
    m.seed = 7;
    m.values["enc.ctc_proj.weight"] = zeros;
    m.values["enc.ctc_proj.bias"] = [](const auto&, std::vector<float> v) {
      // With zero weights the logits are these bias values on every frame. Under softmax each
      // other class gets about e^-40, some 4e-18, too little to show beside 1 in a float, so the
      // blank's probability rounds to exactly 1.
      for (size_t i = 0; i < v.size(); ++i) v[i] = i == 0 ? 40.0f : 0.0f;
      return v;
    };
    m.values["frontend.window"] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x = 1.0f;
      return v;
    };
    m.values["frontend.mel_filterbank"] = [](const auto&, std::vector<float> v) {
      // Random weights can be negative, and a negative mel energy has no logarithm.
      for (float& x : v) x = std::fabs(x);
      return v;
    };
    // A random variance could be negative and make the square root in the batch-norm fold NaN, so
    // every block gets 1.
    for (int i = 0; i < g.layers; ++i)
      m.values[vocrin::layer_tensor_name(vocrin::tensor::kEncBlock, i, "conv_bn.running_var")] =
          [](const auto&, std::vector<float> v) {
            for (float& x : v) x = 1.0f;
            return v;
          };
    tivok::test::write_tensors(w, tensors, m);
  }
  const std::string path = vocrin_kit::temp_file("nar_silence.gguf");
  ASSERT_TRUE(w.write(path));
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const std::vector<float> pcm = chirp(8000);
  // Silence is a good result with no words, not an error. The one segment covers the clip, 8000
  // samples or 500 ms, and since there are no tokens to edit the projector and decoder are
  // skipped.
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 8000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "");
  EXPECT_TRUE(l.session->valid);
  ASSERT_EQ(l.session->segments.size(), 1u);
  EXPECT_EQ(l.session->segments[0].text, "");
  EXPECT_EQ(l.session->segments[0].end_ms, 500);
  EXPECT_TRUE(l.s()->audio_embeds.empty());
}

// The need is 16 + 8 = 24 positions, so a context of 24 just fits and 23 is one short. 0 asks for
// no limit of its own, and 600 is above the model's 512 positions.
TEST(GraniteNarRun, TheContextLimitHoldsAudioTokensAndSlots) {
  // 1 s of the word: 16 audio tokens and 8 slots.
  const std::vector<float> pcm = chirp(16000);
  // Written once and opened anew for each case, since the context size is given when the file is
  // opened.
  const std::string path = write_word_model("nar_limit.gguf");
  const struct {
    int32_t n_ctx;
    vocrin_status st;
    int32_t limit;
  } cases[] = {{0, VOCRIN_STATUS_OK, 512}, {600, VOCRIN_STATUS_OK, 512}, {24, VOCRIN_STATUS_OK, 24},
               {23, VOCRIN_STATUS_INPUT_TOO_LONG, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_ctx);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path, c.n_ctx));
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), c.st);
    if (c.st != VOCRIN_STATUS_OK) {
      EXPECT_TRUE(log.contains("granite_nar run: input too long — 16 audio + 8 text tokens exceed the 23-token "
                               "context. Shorten audio or see vocrin_capabilities.max_audio_ms."));
      // A refused run must leave neither text nor segments behind for the caller to mistake for a
      // result.
      EXPECT_STREQ(vocrin_full_text(l.session), "");
      EXPECT_TRUE(l.session->segments.empty());
    }
  }
}

}  // namespace
