// Granite Speech: the load checks with their messages, capabilities and limits, the run check,
// features and graph shapes, prompts by variant and task against an independent BPE, scripted
// decoders (text, an end token first, an exhausted budget, a context too small, the cache kept),
// the encoder, projector and decoder against torch, and batches against runs one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/causal_lm/decoder.h"
#include "granite_speech/granite.h"
#include "granite_speech/tiny_granite.h"
#include "kit/batch_paths.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "python_ref.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

namespace gr = vocrin::granite;
using namespace granite_test;

// Opens one model file with a session. The arguments are positional: context length (0 by
// default), threads, then cache type. The lambda copies them by value. A test checks that
// `session` is not null before it goes through the pointers.
struct Loaded : vocrin_kit::LoadedFile<gr::GraniteModel, gr::GraniteSession> {
  explicit Loaded(const std::string& path, int32_t n_ctx = 0, int32_t threads = 2, int32_t kv_type = 0)
      : LoadedFile(path, [=](vocrin_session_params& p) { p.n_ctx = n_ctx, p.n_threads = threads, p.kv_type = kv_type; }) {}
};

// Key prefixes for the encoder, projector and decoder, joined with a short name to give the full
// key: E + "head_dim" is "stt.granite.encoder.head_dim".
const std::string E = "stt.granite.encoder.", P = "stt.granite.projector.", D = "stt.granite.decoder.";

// Each case starts from a valid default geometry and breaks one rule, so the refusal can be tied
// to the check that names it. A new case must still satisfy the checks that run before its own, or
// an earlier message comes out instead.
TEST(GraniteLoad, RefusesInconsistentFilesWithTheirMessage) {
  using Case = vocrin_kit::Change<Geometry>;
  // The numbers in the messages come from the tiny geometry: an encoder 32 wide with 2 heads and 2
  // blocks, and a decoder 32 wide with 4 heads. With `head_dim` 8 the encoder gives 2 * 8 = 16,
  // not 32. Changing the default sizes changes these strings too.
  const std::vector<Case> cases = {
      {"zero expansion", [](Geometry& g) { g.int_keys[E + "feedforward_mult"] = 0; },
       "granite: encoder hparams must be positive"},
      {"head width", [](Geometry& g) { g.int_keys[E + "head_dim"] = 8; },
       "granite: encoder n_heads * head_dim (2 * 8) != hidden (32)"},
      {"block longer than the table", [](Geometry& g) { g.context = 9; }, "granite: context_size (9) > max_pos_emb (8)"},
      {"projector source width", [](Geometry& g) { g.cat = {1}; g.int_keys[P + "encoder_hidden_size"] = 32; },
       "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 32 * (1 + 1) = 64"},
      {"kept block past the end", [](Geometry& g) { g.cat = {2}; },
       "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
      {"negative kept block", [](Geometry& g) { g.cat = {-1}; },
       "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
      {"kept block 0", [](Geometry& g) { g.cat = {0}; },
       "granite: cat_hidden_layers entry 0 names no block output"},
      {"kept blocks not integers",
       [](Geometry& g) { g.edit_keys = [](vocrin_kit::ModelWriter& w) { w.set_str((E + "cat_hidden_layers").c_str(), "1"); }; },
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"projector heads", [](Geometry& g) { g.q_heads = 5; }, "granite: projector hidden (24) not divisible by n_heads (5)"},
      {"projector activation", [](Geometry& g) { g.str_keys[P + "hidden_act"] = "relu"; },
       "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"projector positions", [](Geometry& g) { g.str_keys[P + "position_embedding_type"] = "relative"; },
       "granite: unsupported projector position_embedding_type \"relative\" (only absolute)"},
      {"kv heads", [](Geometry& g) { g.kv_heads = 3; }, "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder head width", [](Geometry& g) { g.head_dim = 4; }, "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
      {"decoder activation", [](Geometry& g) { g.str_keys[D + "hidden_act"] = "gelu"; },
       "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"a multiplier of 0", [](Geometry& g) { g.logits_scaling = 0.0f; },
       "granite: decoder multipliers must be > 0 (emb=2, logits=0, attn=0.25, residual=0.5)"},
      {"front end", [](Geometry& g) { g.str_keys["stt.frontend.type"] = "fbank"; },
       "granite: unsupported frontend type \"fbank\""},
      {"normalisation", [](Geometry& g) { g.str_keys["stt.frontend.normalize"] = "per_feature"; },
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"mel norm", [](Geometry& g) { g.str_keys["stt.frontend.mel_norm"] = "slaney"; },
       "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"missing key", [](Geometry& g) { g.int_keys["stt.granite.window_size"] = -1; },
       "granite: required KV \"stt.granite.window_size\" missing or wrong type"},
      {"tie as a string", [](Geometry& g) {
         // The key is present but holds a string. An optional key may be absent, but one of the
         // wrong type is refused rather than replaced by its default.
         g.edit_keys = [](vocrin_kit::ModelWriter& w) { w.set_str((D + "tie_word_embeddings").c_str(), "yes"); };
       },
       "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
      {"no pad piece", [](Geometry& g) { g.drop_pieces = {"<|pad|>"}; },
       "granite: tokenizer missing required piece \"<|pad|>\""},
      {"no audio piece", [](Geometry& g) { g.drop_pieces = {"<|audio|>"}; },
       "granite: tokenizer missing required piece \"<|audio|>\""},
      {"vocabulary", [](Geometry& g) { g.int_keys[D + "vocab_size"] = kVocab + 1; },
       "granite: tokenizer vocab (265) != decoder vocab_size (266)"},
      {"queries not a multiple of three", [](Geometry& g) { g.window = 10; },
       "granite: window_size / downsample_rate = 2 audio tokens per window is not a multiple of the 3 learned queries"},
      {"feature rows", [](Geometry& g) { g.int_keys[E + "input_dim"] = 30; },
       "granite: encoder input_dim (30) != 2 x num_mels (16)"},
      {"gate and up types",
       [](Geometry& g) { g.edit = [](tivok::test::TinyModel& m) { m.types["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; }; },
       "granite: ffn gate/up dtype mismatch at dec layer 1"},
      {"untied without its head",
       [](Geometry& g) {
         // Both edits are needed. A tied model uses the embedding as its head and loads with no
         // output tensor, so leaving the tensor out is an error only once `tied` is false.
         g.tied = false;
         g.edit = [](tivok::test::TinyModel& m) { m.leave_out.insert("dec.output.weight"); };
       },
       "granite: missing tensor \"dec.output.weight\""},
  };
  // The callback turns each changed geometry into a file on disk, so the refusal comes from the
  // real loader and not from a check called by itself.
  vocrin_kit::expect_changes_refused(cases, "gr_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
}

// Loads two files: one with the optional keys left at their defaults, then one that sets them the
// other way. The inner scope releases the first model and session before the second file is
// opened.
TEST(GraniteLoad, CapabilitiesHeadsAndSessions) {
  {
    Loaded l(write_model("gr_defaults.gguf"));
    ASSERT_NE(l.session, nullptr);
    const gr::GraniteModel* m = l.m();
    EXPECT_EQ(m->variant, "granite-speech");
    vocrin_capabilities caps;
    vocrin_capabilities_init(&caps);
    ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.translate, 1) << "translation without the key";
    EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_NONE) << "no word_timestamps key";
    EXPECT_EQ(caps.streaming, 0);
    // 15 frames of 2 hops per 3 positions beyond 320: 15 x 160 x ((1024 - 320) / 3) x 2000 / 16000.
    EXPECT_EQ(caps.max_audio_ms, uint64_t(15) * 160 * 234 * 2000 / 16000);
    EXPECT_EQ(m->features & 0x08, 0x08u);
    EXPECT_EQ(m->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION), 0u);
    // One window is 15 stacked frames of 2 hops, 15 x 2 x 160 = 4800 samples or 300 ms, and gives
    // 3 audio tokens, hence 100 ms each.
    EXPECT_DOUBLE_EQ(m->ms_per_audio_token, 100.0);
    EXPECT_EQ(m->weights.output, nullptr) << "tied: the embedding is the head";
    // The tiny vocabulary has no role pieces. Their ids stay at -1 and the load still succeeds,
    // unlike a missing pad or audio piece, which is refused.
    EXPECT_EQ(m->special.start_of_role, -1);
    EXPECT_EQ(m->special.pad, kPad);
    EXPECT_EQ(m->hparams.eos_id, kEnd);
    EXPECT_EQ(m->weights.query->type, GGML_TYPE_F32);
    // The two flags are separate. The decoder's also selects how a batch runs, which the batch
    // tests use to reach both paths.
    EXPECT_FALSE(l.s()->encoder_use_flash);
    EXPECT_TRUE(l.s()->decoder_use_flash);
    EXPECT_EQ(l.s()->kv.buffer, nullptr) << "the cache waits for the first run";

    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_ctx = 300;
    // The record claims to be only 16 bytes long, so the `n_ctx` written above must not be read:
    // the session ends up with 0, not 300. This is how a caller with a shorter record gets the
    // default. The size is changed after the init call so that the init cannot overwrite it.
    sp.struct_size = 16;
    vocrin_session* short_record = nullptr;
    ASSERT_EQ(vocrin_session_init(l.model, &sp, &short_record), VOCRIN_STATUS_OK);
    EXPECT_EQ(short_record->n_ctx, 0);
    // `Loaded` does not know about this second session, so it is freed by hand, before the scope
    // ends and the model it was made from goes away.
    vocrin_session_free(short_record);
  }
  Geometry g;
  g.word_timestamps = g.diarization = true;
  g.tied = false;
  // "swish" is the second accepted name of the same activation; the load must succeed with it as
  // it does with "silu".
  g.str_keys[D + "hidden_act"] = "swish";
  g.variant = "granite-speech-4.1-2b";
  g.matrix_type = GGML_TYPE_F16;
  // The key is read when present: false turns translation off, while the first file without the
  // key reports 1.
  g.edit_keys = [](vocrin_kit::ModelWriter& w) { w.set_bool("stt.capability.translate", false); };
  Loaded l(write_model("gr_caps.gguf", g));
  ASSERT_NE(l.session, nullptr);
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_WORD);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_NE(l.m()->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION), 0u);
  EXPECT_EQ(l.m()->variant, "granite-speech-4.1-2b");
  ASSERT_NE(l.m()->weights.output, nullptr);
  // The decoder holds the same tensor pointer as the weights, not a second copy of the head.
  EXPECT_EQ(l.m()->dec.output, l.m()->weights.output);
  EXPECT_EQ(l.m()->weights.query->type, GGML_TYPE_F32) << "the learned queries widened from F16";
}

// Works on bare hyperparameters, with no file. The tokens per window are window / downsample, and
// the longest audio is the number of whole windows that fit in the positions left after 320, times
// the length of one window.
TEST(GraniteLoad, AudioTokensPerWindowAndTheLongestAudio) {
  struct Case {
    int window, downsample, positions;
    int32_t q;
    uint64_t ms;
  };
  // Worked rows: 323 positions leave 3, one window, so 15 x 2 x 160 samples = 300 ms; 322 leave 2,
  // which is no whole window, so 0. A window of 30 gives 6 tokens, and 326 positions hold one such
  // window of 600 ms. A window shorter than the rate gives 0 tokens, and the limit must then be 0
  // without dividing by it.
  const std::vector<Case> cases = {
      {15, 5, 1024, 3, 15ull * 160 * 234 * 2000 / 16000},
      {15, 5, 323, 3, 300},  // one window of 15 frames, 30 hops
      {15, 5, 320, 3, 0},
      {15, 5, 322, 3, 0},
      {15, 0, 1024, 3, 15ull * 160 * 234 * 2000 / 16000},  // no rate: 3
      {30, 5, 326, 6, 600},
      {4, 5, 1024, 0, 0},
      {0, 5, 1024, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, so no value carries over from the row before.
    gr::Hparams hp;
    hp.window_size = c.window, hp.downsample_rate = c.downsample, hp.dec.max_position_embeddings = c.positions;
    hp.fe.hop_length = 160, hp.fe.sample_rate = 16000;
    EXPECT_EQ(gr::audio_tokens_per_window(hp), c.q) << c.window << "/" << c.downsample;
    EXPECT_EQ(gr::max_audio_ms(hp), c.ms) << c.window << "/" << c.downsample << " P " << c.positions;
  }
}

// Asks the same questions of a model with the speaker feature and of one without it. Attribution
// is a prompt of its own, so it cannot be combined with translation or word times; without the
// feature the request has no effect on these checks.
TEST(GraniteLoad, SpeakerAttributionExcludesTranslationAndTimestamps) {
  Geometry g;
  g.diarization = true;
  Loaded with(write_model("gr_diar.gguf", g));
  Loaded without(write_model("gr_nodiar.gguf"));
  ASSERT_NE(with.session, nullptr);
  ASSERT_NE(without.session, nullptr);
  struct Case {
    int32_t diarize, task, timestamps;
    vocrin_status with, without;
  };
  // Columns are diarize, task, timestamps, then the two statuses. Diarize 2 is the explicit
  // request and clashes with timestamps 2 and 3 and with task 1. Diarize 1 does not ask for
  // attribution, so the last row passes even with word times.
  const std::vector<Case> cases = {
      {2, 0, 1, VOCRIN_STATUS_OK, VOCRIN_STATUS_OK},
      {2, 0, 3, VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS, VOCRIN_STATUS_OK},
      {2, 0, 2, VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS, VOCRIN_STATUS_OK},
      {2, 1, 1, VOCRIN_STATUS_INVALID_ARGUMENT, VOCRIN_STATUS_OK},
      {1, 0, 3, VOCRIN_STATUS_OK, VOCRIN_STATUS_OK},
  };
  for (const Case& c : cases) {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.diarize = c.diarize, rp.task = c.task, rp.timestamps = c.timestamps;
    SCOPED_TRACE(std::to_string(c.diarize) + " " + std::to_string(c.task) + " " + std::to_string(c.timestamps));
    // Calls the model's prepare hook directly, so only the parameter check is exercised, with no
    // features or graph computed.
    EXPECT_EQ(with.model->ops->run_prepare(with.session, &rp, 16000), c.with);
    EXPECT_EQ(without.model->ops->run_prepare(without.session, &rp, 16000), c.without);
  }
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.diarize = 2, rp.timestamps = 3;
  EXPECT_EQ(with.run(chirp(16000), &rp), VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS) << "refused before the run";
  // Features are stored on the session by a run, so an empty vector shows that the refusal came
  // before any work on the audio.
  EXPECT_TRUE(with.s()->features.empty());
}

// Checks the pieces the network is fed from, apart from the weights: stacked features, position
// rows, masks, and the shapes and padding of both graphs.
TEST(GraniteGraphs, FeaturesPositionsMasksAndWindows) {
  Loaded l(write_model("gr_shapes.gguf"));
  ASSERT_NE(l.session, nullptr);
  const gr::GraniteModel* m = l.m();
  const std::vector<float> pcm = chirp(4000);
  // Each length takes a prefix of the same chirp. The lengths run from less than one hop up to
  // many frames, so the front end's own refusal, a result too short to stack and the normal case
  // each have their branch below.
  for (int32_t n : {100, 160, 320, 480, 800, 4000}) {
    SCOPED_TRACE(n);
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    const vocrin_status fe = m->frontend->compute(pcm.data(), n, mel, &mels, &frames, 1);
    std::vector<float> stacked;
    int32_t T = -1;
    const vocrin_status st = gr::compute_features(*m->frontend, pcm.data(), n, 1, &stacked, &T);
    // The front end is asked first, and its status must be passed on unchanged. Only when it
    // succeeds does the rule about two frames apply.
    if (fe != VOCRIN_STATUS_OK) {
      EXPECT_EQ(st, fe) << "the front end's refusal";
      continue;
    }
    if (frames < 2) {
      EXPECT_EQ(st, VOCRIN_STATUS_INVALID_ARGUMENT);
      continue;
    }
    ASSERT_EQ(st, VOCRIN_STATUS_OK);
    // Two mel frames make one row, and an odd last frame is dropped: 5 frames give 2 rows.
    EXPECT_EQ(T, frames / 2);
    ASSERT_EQ(stacked.size(), size_t(T) * 2 * 16);
    // The mel buffer holds one band after another. The stride comes from the buffer size rather
    // than from `frames`, so the indexing still holds if a band's row is longer than the frame
    // count.
    const size_t stride = mel.size() / 16;
    // Row i: mel frame 2i, then frame 2i + 1, band by band.
    const int32_t i = T - 1, band = 5;
    EXPECT_EQ(stacked[size_t(i) * 32 + band], mel[band * stride + size_t(2 * i)]);
    EXPECT_EQ(stacked[size_t(i) * 32 + 16 + band], mel[band * stride + size_t(2 * i + 1)]);
  }
  // A null input is refused before the outputs are touched, so null outputs are fine here.
  EXPECT_EQ(gr::compute_features(*m->frontend, nullptr, 100, 1, nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);

  // A block of n positions needs 2n - 1 relative offsets. The table size marks offset 0, so a
  // block of 3 with a table of 8 runs from 8 + 2 down to 8 - 2. The order is descending, and the
  // graph depends on it.
  EXPECT_EQ(gr::rel_pos_rows(3, 8), (std::vector<int32_t>{10, 9, 8, 7, 6}));
  const float inf = INFINITY;
  // Columns past the valid count are closed in each row, including the rows of padded positions.
  // Those rows still see the valid columns, since a row of nothing but -inf would turn into NaN in
  // the softmax.
  EXPECT_EQ(gr::last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
  EXPECT_EQ(gr::last_block_mask(3, 3), std::vector<float>(9, 0.0f));
  // A count of 0 leaves the mask open rather than closing it completely, for the same reason.
  EXPECT_EQ(gr::last_block_mask(3, 0), std::vector<float>(9, 0.0f));

  // The last field tells ggml not to allocate tensor data, so the 64 MiB hold only descriptions of
  // tensors and graphs. Both loops build in this one context, and their graphs are valid until it
  // is freed.
  ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  struct Enc {
    int32_t T, blocks, last_valid;
    bool pad;
  };
  // The encoder attends in blocks of 8: the block count is T / 8 rounded up, and `last_valid` is
  // what remains for the last block. T = 9 gives 2 blocks, 1 valid position and 7 of padding. T =
  // 8 fills its block and must not create a padding tensor at all.
  for (const Enc& c : {Enc{8, 1, 8, false}, Enc{9, 2, 1, true}, Enc{1, 1, 1, true}}) {
    const gr::EncoderGraph g = gr::build_encoder_graph(ctx, m->weights, m->hparams, c.T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.blocks, c.blocks) << c.T;
    EXPECT_EQ(g.last_valid, c.last_valid) << c.T;
    EXPECT_EQ(g.zero_pad != nullptr, c.pad) << c.T;
    if (g.zero_pad != nullptr) EXPECT_EQ(g.zero_pad->ne[1], int64_t(c.blocks) * 8 - c.T);
    // Padding is internal to the encoder: the output is cut back to T positions.
    EXPECT_EQ(g.out->ne[1], c.T);
  }
  struct Proj {
    int32_t T, windows, n_audio, pad;
  };
  // Windows of 15, rounded up, with 3 audio tokens each. T = 50 gives 4 windows, 12 tokens and 60
  // - 50 = 10 padded positions; T = 15 fits exactly and has no padding tensor.
  for (const Proj& c : {Proj{1, 1, 3, 14}, Proj{15, 1, 3, 0}, Proj{16, 2, 6, 14}, Proj{50, 4, 12, 10}}) {
    const gr::ProjectorGraph g = gr::build_projector_graph(ctx, m->weights, m->hparams, c.T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.windows, c.windows) << c.T;
    EXPECT_EQ(g.n_audio, c.n_audio) << c.T;
    EXPECT_EQ(g.n_pad, c.pad) << c.T;
    EXPECT_EQ(g.pad != nullptr, c.pad > 0) << c.T;
    // The projector's output must be as wide as the decoder, 32, because its rows take the place
    // of token embeddings.
    EXPECT_EQ(g.out->ne[0], 32);
    EXPECT_EQ(g.out->ne[1], c.n_audio);
  }
  ggml_free(ctx);
}

std::vector<int32_t> ids_of(const nlohmann::json& j) { return j.get<std::vector<int32_t>>(); }

// Every variant's prompt in both layouts, for each task, as the ids the independent encoder
// gives for its texts joined around the role pieces.
TEST(GranitePrompt, EveryVariantAndTaskInBothLayouts) {
  const std::string sys_default = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
  const std::string sys_plus =
      "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
      "a helpful AI assistant";
  const std::string asr = "can you transcribe the speech into a written format?";
  const std::string asr_2b = "transcribe the speech with proper punctuation and capitalization.";
  // The leading space is part of the text: BPE encodes " can" and "can" differently, so trimming
  // it would change the first token.
  const std::string asr_plus = " can you transcribe the speech into a written format?";
  const std::string french = "can you translate the speech into French?";
  const std::string mandarin = "can you translate the speech into Mandarin?";
  const std::string words =
      " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
      "e.g. hello [T:45] world [T:82]";
  const std::string speakers =
      " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
      "speaker turns.";
  const std::vector<std::string> texts = {"system", "user", "assistant", "\n", "USER: ", sys_default, sys_plus};
  std::vector<std::string> instructions = {asr, asr_2b, asr_plus, french, mandarin, words, speakers};
  std::vector<std::string> all = texts;
  // Each instruction is encoded twice, alone for the chat layout and with the reply cue for the
  // plain one. BPE may merge across a join, so the ids of the joined text cannot be put together
  // from two separate encodings.
  for (const auto& i : instructions) {
    all.push_back(i);
    all.push_back(i + "\n ASSISTANT:");
  }
  const std::string in = vocrin_test::temp_path("granite_prompt.hex"), out = vocrin_test::temp_path("granite_prompt.json");
  {
    std::ofstream f(in);
    for (const auto& t : all) {
      // Hex keeps one text per line even when the text contains a newline, as "\n" becomes "0a".
      // The `unsigned char` matters: a negative value would index before the start of the digit
      // string.
      for (unsigned char c : t) f << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      f << "\n";
    }
  }
  // The writer's scope has closed the input by now, so the script reads a complete file.
  ASSERT_TRUE(run_python("bpe_reference.py", {"qwen2", in, out}));
  nlohmann::json ref;
  std::ifstream(out) >> ref;
  std::vector<std::string> tokens = ref["tokens"].get<std::vector<std::string>>();
  const auto merges = ref["merges"].get<std::vector<std::string>>();
  const int32_t base = int32_t(tokens.size());
  // The special pieces are appended after the reference's own tokens, so their ids follow `base`
  // in order. These offsets and the list in the loop below must be changed together.
  const int32_t eot = base, audio = base + 1, pad = base + 2, sor = base + 3, eor = base + 4;
  for (const char* p : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"})
    tokens.push_back(p);
  const std::string tok_path = vocrin_test::temp_path("granite_prompt_tok.gguf");
  vocrin_test::write_gguf(tok_path, "", [&](gguf_context* g) {
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(g, "tokenizer.ggml.pre", "qwen2");
    // These vectors borrow pointers from `tokens` and `merges`, which must not change until the
    // arrays have been handed to gguf.
    std::vector<const char*> t, mg;
    for (const auto& s : tokens) t.push_back(s.c_str());
    for (const auto& s : merges) mg.push_back(s.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", t.data(), t.size());
    gguf_set_arr_str(g, "tokenizer.ggml.merges", mg.data(), mg.size());
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", uint32_t(eot));
  });
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file(tok_path.c_str(), gp);
  ASSERT_NE(g, nullptr);
  // A model without weights is enough here: building a prompt uses the tokenizer, the special ids,
  // the feature bits, the variant and the chat template, all set by hand.
  gr::GraniteModel m;
  ASSERT_EQ(m.tok.load(g), VOCRIN_STATUS_OK);
  // The metadata is freed while the tokenizer is still to be used, so the tokenizer must own its
  // strings.
  gguf_free(g);
  ASSERT_EQ(gr::resolve_special_tokens(m.tok, &m.special), VOCRIN_STATUS_OK);
  EXPECT_EQ(m.special.audio, audio);
  EXPECT_EQ(m.special.pad, pad);
  // The speaker task is only honoured on a model with this feature; a loaded file would set the
  // bit from its keys.
  m.features = VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
  auto ref_ids = [&](const std::string& t) {
    // Finds the ids by the text's place in `all`, which is the order of the lines given to the
    // script. A text that was never added there has no entry, so a new expectation needs its text
    // added first.
    const size_t at = size_t(std::find(all.begin(), all.end(), t) - all.begin());
    return ids_of(ref["ids"][at]);
  };
  auto cat = [](std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Task {
    const char* what;
    int32_t task, timestamps, diarize;
    const char* target;
    const std::string* instruction;  // null: the variant's own
  };
  // The target may be a code in capitals or an English name: "FR" becomes "French", while
  // "Chinese" is worded as "Mandarin" in the prompt. Only plain transcription leaves the
  // instruction null and so differs between variants.
  const std::vector<Task> tasks = {
      {"transcribe", 0, 1, 0, nullptr, nullptr},
      {"translate FR", 1, 1, 0, "FR", &french},
      {"translate chinese", 1, 1, 0, "Chinese", &mandarin},
      {"word times", 0, 3, 0, nullptr, &words},
      {"speakers", 0, 1, 2, nullptr, &speakers},
  };
  struct Variant {
    const char* name;
    const std::string* instruction;
    const std::string* system;
  };
  // An empty variant name behaves like the 1b model. The plus variant is the one that also brings
  // a system text of its own.
  const std::vector<Variant> variants = {{"", &asr, &sys_default},
                                         {"granite-4.0-1b-speech", &asr, &sys_default},
                                         {"granite-speech-4.1-2b", &asr_2b, &sys_default},
                                         {"granite-speech-4.1-2b-plus", &asr_plus, &sys_plus}};
  for (bool chat : {false, true}) {
    m.chat_template = chat ? kChatTemplate : "";
    for (const Variant& v : variants)
      for (const Task& t : tasks) {
        SCOPED_TRACE(std::string(chat ? "chat " : "plain ") + v.name + " " + t.what);
        m.hparams.variant = v.name;
        vocrin_run_params rp;
        vocrin_run_params_init(&rp);
        rp.task = t.task, rp.timestamps = t.timestamps, rp.diarize = t.diarize, rp.target_language = t.target;
        // The audio tokens go between the two parts, so neither part contains the audio piece
        // itself.
        std::vector<int32_t> prefix, suffix;
        ASSERT_EQ(gr::build_prompt(&m, &rp, &prefix, &suffix), VOCRIN_STATUS_OK);
        const std::string& instruction = t.instruction != nullptr ? *t.instruction : *v.instruction;
        if (!chat) {
          EXPECT_EQ(prefix, ref_ids("USER: "));
          EXPECT_EQ(suffix, ref_ids(instruction + "\n ASSISTANT:"));
          continue;
        }
        // Role and end pieces are placed as ids, and each text between them is encoded separately,
        // so no merge crosses a role boundary.
        EXPECT_EQ(prefix, cat({{sor}, ref_ids("system"), {eor}, ref_ids(*v.system), {eot}, ref_ids("\n"), {sor},
                               ref_ids("user"), {eor}}));
        // The suffix ends with the assistant's role opened and nothing after it, so the next token
        // the decoder gives is the start of the answer.
        EXPECT_EQ(suffix, cat({ref_ids(instruction), {eot}, ref_ids("\n"), {sor}, ref_ids("assistant"), {eor}}));
      }
  }
  // A template without the role piece keeps the plain layout.
  m.chat_template = "{{ messages }}";
  m.hparams.variant = "";
  std::vector<int32_t> prefix, suffix;
  // Null run parameters mean plain transcription.
  ASSERT_EQ(gr::build_prompt(&m, nullptr, &prefix, &suffix), VOCRIN_STATUS_OK);
  EXPECT_EQ(prefix, ref_ids("USER: "));
  EXPECT_EQ(suffix, ref_ids(asr + "\n ASSISTANT:"));

  struct Refusal {
    int32_t task, timestamps, diarize;
    const char* target;
    std::string message;
  };
  // A null and an empty target count alike as missing. The last row is refused here as an invalid
  // argument, whereas the prepare hook answers the same pair with the unsupported timestamps
  // status, so a caller of a full run sees the hook's status.
  const std::vector<Refusal> refusals = {
      {1, 1, 0, nullptr, "granite: translate task requires --target-language"},
      {1, 1, 0, "", "granite: translate task requires --target-language"},
      {1, 1, 0, "nl", "granite: target_language 'nl' is not advertised"},
      {0, 3, 2, nullptr, "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
  };
  for (const Refusal& r : refusals) {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.task = r.task, rp.timestamps = r.timestamps, rp.diarize = r.diarize, rp.target_language = r.target;
    // A new capture for each case, so a message logged by an earlier one cannot satisfy this
    // check.
    vocrin_test::LogCapture log;
    EXPECT_EQ(gr::build_prompt(&m, &rp, &prefix, &suffix), VOCRIN_STATUS_INVALID_ARGUMENT) << r.message;
    EXPECT_TRUE(log.contains(r.message)) << r.message;
  }
}

// The script maps the last token to the one that must follow it. A null `text` marks the case
// whose long text is built in the test.
struct Scripted {
  const char* what;
  std::map<int32_t, int32_t> script;
  vocrin_status status;
  const char* text;
};

TEST(GraniteRun, ScriptedDecodersGiveTheirTextAndStatus) {
  // Each script starts at `kColon`, the token the prompt ends with. An end token straight away is
  // a success with empty text, not an error. In the last script Hello and world lead to each
  // other, so only the budget can stop it.
  const std::vector<Scripted> cases = {
      {"hello", hello_script(), VOCRIN_STATUS_OK, "Hello"},
      {"an end token first", {{kColon, kEnd}}, VOCRIN_STATUS_OK, ""},
      {"no end within the budget", {{kColon, kHello}, {kHello, kWorld}, {kWorld, kHello}},
       VOCRIN_STATUS_OUTPUT_TRUNCATED, nullptr},
  };
  const std::vector<float> pcm = chirp(16000);
  for (const Scripted& c : cases) {
    SCOPED_TRACE(c.what);
    // The file number is the case's index by pointer difference, which works because `c` is a
    // reference into the vector and not a copy.
    Loaded l(write_model(std::string("gr_script_") + std::to_string(&c - cases.data()) + ".gguf", scripted(c.script)));
    ASSERT_NE(l.session, nullptr);
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm), c.status);
    if (c.text != nullptr) {
      EXPECT_STREQ(vocrin_full_text(l.session), c.text);
      EXPECT_EQ(l.s()->truncated, 0);
    } else {
      // 1 s of audio: 10 audio tokens a window of 3 ... the floor of 256 tokens, all kept.
      std::string want;
      // 256 tokens alternate between two pieces, so they make 128 pairs. No space joins the pairs,
      // because only the second piece brings its own.
      for (int i = 0; i < 128; ++i) want += "Hello world";
      EXPECT_EQ(std::string(vocrin_full_text(l.session)), want);
      EXPECT_TRUE(log.contains("granite run: output truncated at 256 tokens"));
    }
    ASSERT_EQ(l.s()->segments.size(), 1u);
    // 16000 samples at 16 kHz: the segment spans the whole clip, even when the text was cut short.
    EXPECT_EQ(l.s()->segments[0].end_ms, 1000);
    EXPECT_EQ(l.s()->kv.n_ctx % 256, 0);
  }
}

// Finds the exact context a clip needs, tries one position less and exactly that many, then
// follows the cache over runs of different lengths.
TEST(GraniteRun, ContextRoomAndTheKeptCache) {
  const std::string path = write_model("gr_room.gguf", scripted(hello_script()));
  const std::vector<float> pcm = chirp(16000);
  Loaded big(path);
  ASSERT_EQ(big.run(pcm), VOCRIN_STATUS_OK);
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(big.m(), nullptr, &prefix, &suffix), VOCRIN_STATUS_OK);
  // The decoder's input is the prefix, the audio tokens and the suffix. The run adds a budget of
  // at least 256 new tokens to it.
  const int32_t T_prompt = int32_t(prefix.size() + suffix.size()) + big.s()->n_audio;
  // T_prompt + 256 rounded up to 256.
  EXPECT_EQ(big.s()->kv.n_ctx, (T_prompt + 256 + 255) / 256 * 256);
  // The division rounds up, since a window that is only partly filled still yields its 3 tokens:
  // 16 rows need 2 windows and give 6.
  EXPECT_EQ(big.s()->n_audio, 3 * int32_t((big.s()->features.size() / 32 + 14) / 15));
  {
    // One position short. The run must refuse before decoding, so the text stays empty, and the
    // message states the size that would have been enough; `exact` then proves that number.
    Loaded small(path, T_prompt + 255);
    vocrin_test::LogCapture log;
    EXPECT_EQ(small.run(pcm), VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("(need " + std::to_string(T_prompt + 256) + ")"));
    EXPECT_STREQ(vocrin_full_text(small.session), "");
    Loaded exact(path, T_prompt + 256);
    EXPECT_EQ(exact.run(pcm), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(exact.session), "Hello");
  }
  // A shorter run keeps the cache; one that needs more makes a larger one.
  const ggml_backend_buffer_t first = big.s()->kv.buffer;
  const int32_t first_ctx = big.s()->kv.n_ctx;
  ASSERT_EQ(big.run(chirp(8000)), VOCRIN_STATUS_OK);
  // The same buffer pointer shows that the cache was kept and not replaced by another of equal
  // size.
  EXPECT_EQ(big.s()->kv.buffer, first);
  // 300 + 360 = 660 positions before any prompt text, so the rounded size is at least 768.
  ASSERT_EQ(big.run(chirp(16000 * 30)), VOCRIN_STATUS_OK);  // 300 audio tokens, a budget of 360
  EXPECT_GT(big.s()->kv.n_ctx, first_ctx);
  EXPECT_EQ(big.s()->kv.n_ctx % 256, 0);
  EXPECT_STREQ(vocrin_full_text(big.session), "Hello");
}

// Compares three stages with torch on identical weights and features: the encoder alone, the audio
// embeddings left by the run, and the greedy text. A failure in the first also explains failures
// in the later ones.
TEST(GraniteNetwork, EncoderProjectorAndDecoderMatchTorch) {
  Geometry g;
  g.cat = {1};  // the block of the bypass: kept before it
  g.tied = false;
  // The 11 is the seed of the weights. The reference cases below are written with the same seed
  // and geometry; otherwise the two sides would compare different networks.
  Loaded l(write_model("gr_net.gguf", g, 11), 0, 2, 1);  // an F32 cache, as torch keeps its keys
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(20000);
  const vocrin_status ran = l.run(pcm);
  // The weights are random, so the decoder may or may not reach an end token before the budget
  // runs out. Both outcomes leave the audio and text needed below.
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  const gr::GraniteSession* s = l.s();
  const gr::GraniteModel* m = l.m();
  const int32_t T = int32_t(s->features.size() / 32);
  ASSERT_GT(T, 15) << "more than one window, the last one padded";
  ASSERT_NE(T % 8, 0) << "a padded last attention block";

  // The encoder alone, on the model's weights.
  gr::EncoderGraph eg;
  // The first callback builds the graph and stores it in `eg`; the second fills its inputs, which
  // works only after the build, once the tensors have memory.
  const std::vector<float> enc = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) {
        eg = gr::build_encoder_graph(ctx, m->weights, m->hparams, T);
        return eg.out;
      },
      [&] {
        ggml_backend_tensor_set(eg.mel, s->features.data(), 0, ggml_nbytes(eg.mel));
        const auto rows = gr::rel_pos_rows(8, 8);
        ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
        // One 8 x 8 mask, 64 values, for each block. They start open, and only the last block's
        // values are replaced, as only that block can contain padding.
        std::vector<float> mask(64 * size_t(eg.blocks), 0.0f);
        const auto last = gr::last_block_mask(8, eg.last_valid);
        std::copy(last.begin(), last.end(), mask.end() - 64);
        ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(float));
        // `zero_pad` exists because T was asserted not to be a multiple of 8. Its memory has no
        // defined content, so the zeros must be written explicitly.
        std::vector<float> zeros(size_t(ggml_nelements(eg.zero_pad)), 0.0f);
        ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
      });
  // 64 values per position: the 32 of the final output and the 32 of the one kept block.
  ASSERT_EQ(enc.size(), size_t(T) * 64);

  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(gr::build_prompt(m, nullptr, &prefix, &suffix), VOCRIN_STATUS_OK);
  auto write_case = [&](const char* name, const char* block) {
    vocrin_kit::ModelWriter c(11);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", block);
    // The session's own features go into the case, so differences in the front end cannot show up
    // as differences in the network.
    c.add_values("in.feat", {32, T}, s->features);
    c.add_i32("in.prefix", {int64_t(prefix.size())}, prefix);
    c.add_i32("in.suffix", {int64_t(suffix.size())}, suffix);
    c.set_i32("cfg.steps", 24);
    const std::string p = vocrin_kit::temp_file(name);
    // `EXPECT` and not `ASSERT`, since a fatal assertion returns without a value and this lambda
    // returns the path.
    EXPECT_TRUE(c.write(p));
    return p;
  };
  const std::string enc_case = write_case("gr_enc.case", "granite_speech.encoder");
  const std::string audio_case = write_case("gr_audio.case", "granite_speech.audio");
  const std::string greedy_case = write_case("gr_greedy.case", "granite_speech.greedy");
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, audio_case, greedy_case}));
  EXPECT_TRUE(vocrin_kit::all_close(enc, vocrin_kit::read_reference(enc_case), vocrin_kit::kF32Tolerance));
  EXPECT_EQ(s->n_audio, 3 * ((T + 14) / 15));
  EXPECT_TRUE(vocrin_kit::all_close(s->audio, vocrin_kit::read_reference(audio_case), vocrin_kit::kF32Tolerance));
  std::vector<int32_t> tokens;
  // The reference returns floats. Token ids of this small vocabulary are exact in a float, so the
  // cast loses nothing.
  for (float t : vocrin_kit::read_reference(greedy_case)) tokens.push_back(int32_t(t));
  ASSERT_FALSE(tokens.empty());
  // The end token is not part of the run's text, so it is removed before decoding.
  if (tokens.back() == kEnd) tokens.pop_back();
  const std::string want = m->tok.decode(tokens.data(), tokens.size());
  const std::string got = vocrin_raw_text(l.session);
  // The comparison below is by prefix, and an empty or tiny prefix would match almost anything.
  ASSERT_GE(want.size(), 8u) << "torch's tokens make a text to compare";
  // The reference stops after at most 24 steps while the run may go on to its own budget, so the
  // run's text can be longer.
  EXPECT_EQ(got.substr(0, want.size()), want) << "torch's first " << tokens.size() << " tokens begin the run's text";
}

// The single runs give the expected texts. Three clips of different lengths make the batch cope
// with unequal prompts, which is where a wrong mask or position would change a text.
TEST(GraniteBatch, EachClipGetsWhatItsOwnRunGivesOnBothPaths) {
  Loaded l(write_model("gr_batch.gguf", {}, 11));
  ASSERT_NE(l.session, nullptr);
  gr::GraniteSession* s = l.s();
  const std::vector<float> a = chirp(16000), b = chirp(9000), c = chirp(24000);
  std::vector<std::string> alone;
  for (const auto* x : {&a, &b, &c}) {
    const vocrin_status st = l.run(*x);
    ASSERT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED);
    alone.push_back(vocrin_full_text(l.session));
  }
  ASSERT_FALSE(alone[0].empty());
  // A fatal failure inside a helper only leaves that helper; the wrapper makes it end this test
  // too.
  ASSERT_NO_FATAL_FAILURE(vocrin_kit::expect_batch_paths(l, a, b, c, {alone, alone}));
  // Selects the batched path explicitly, because the cache checked next belongs to that path
  // alone.
  s->decoder_use_flash = true;
  ASSERT_EQ(l.batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), VOCRIN_STATUS_OK);
  const ggml_backend_buffer_t first = s->kv_batched.buffer;
  ASSERT_EQ(l.batch({b.data(), a.data()}, {int32_t(b.size()), int32_t(a.size())}), VOCRIN_STATUS_OK);
  EXPECT_EQ(s->kv_batched.buffer, first) << "the same count and length reuse the batched cache";
  // The clips were swapped in the second batch, so index 1 is clip `a`. A reused cache that still
  // held old contents could give the other clip's text here.
  EXPECT_EQ(l.session->batch_results[1].text, alone[0]);

  // A prompt the task refuses ends the batched way with 1 and no entries.
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.task = 1;
  rp.target_language = "nl";
  // The parameters hold for the whole batch, so a refused prompt fails the call itself and leaves
  // no results.
  EXPECT_EQ(l.batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}, &rp), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(l.session->batch_results.empty());

  // A context of 200 is smaller than the minimum budget of 256, so neither clip can fit. Unlike a
  // refused prompt, this is a result per clip: the call succeeds and each entry carries its own
  // status.
  Loaded tight(write_model("gr_batch_tight.gguf", {}, 11), 200);
  ASSERT_NE(tight.session, nullptr);
  ASSERT_EQ(tight.batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), VOCRIN_STATUS_OK);
  ASSERT_EQ(tight.session->batch_results.size(), 2u);
  for (const auto& r : tight.session->batch_results) {
    EXPECT_EQ(r.status, VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST(GraniteBatch, TruncatedUtterancesKeepTheirTextOnBothPathsAndTagsAreParsed) {
  // The script never reaches an end token, so each clip uses its full budget.
  Geometry g = scripted({{kColon, kHello}, {kHello, kWorld}, {kWorld, kHello}});
  Loaded l(write_model("gr_batch_trunc.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> a = chirp(16000);
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "together" : "one by one");
    // The flag picks the path: false decodes the clips one after another, true decodes them in one
    // batch.
    l.s()->decoder_use_flash = flash;
    ASSERT_EQ(l.batch({a.data(), a.data()}, {int32_t(a.size()), int32_t(a.size())}), VOCRIN_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 2u);
    for (const auto& r : l.session->batch_results) {
      EXPECT_EQ(r.status, VOCRIN_STATUS_OUTPUT_TRUNCATED);
      EXPECT_EQ(r.text.substr(0, 11), "Hello world");
      // 256 tokens make 128 pairs of 11 characters, 1408 in total: truncation keeps what was
      // decoded instead of dropping it.
      EXPECT_EQ(r.text.size(), 128u * 11u);
    }
  }
  // A decoder that writes a time tag after its word: word times on both paths.
  Geometry t = scripted({{kColon, kHello}, {kHello, kTagT}, {kTagT, kEnd}});
  // The file must advertise word times, or the request for them below would not be one the model
  // offers.
  t.word_timestamps = true;
  Loaded w(write_model("gr_batch_words.gguf", t));
  ASSERT_NE(w.session, nullptr);
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.timestamps = VOCRIN_TIMESTAMPS_WORD;
  ASSERT_EQ(w.run(a, &rp), VOCRIN_STATUS_OK);
  // The raw text keeps the tag the decoder wrote; the full text has it removed, and its number
  // becomes the word's end time.
  EXPECT_STREQ(vocrin_raw_text(w.session), "Hello [T:45]");
  EXPECT_STREQ(vocrin_full_text(w.session), "Hello");
  ASSERT_EQ(vocrin_n_words(w.session), 1);
  for (bool flash : {false, true}) {
    w.s()->decoder_use_flash = flash;
    ASSERT_EQ(w.batch({a.data(), a.data()}, {int32_t(a.size()), int32_t(a.size())}, &rp), VOCRIN_STATUS_OK);
    for (const auto& r : w.session->batch_results) {
      ASSERT_EQ(r.words.size(), 1u);
      // The tag counts in centiseconds, so [T:45] ends the word at 450 ms.
      EXPECT_EQ(r.words[0].end_ms, 450);
      EXPECT_EQ(r.timestamp_kind, VOCRIN_TIMESTAMPS_WORD);
    }
  }
}

}  // namespace
