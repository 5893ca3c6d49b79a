// Voxtral realtime: the load checks with their messages and the defaults, the encoder sizes, the
// sliding window, the time embedding and its cached scales, the padding and the proposal count,
// offline runs of scripted and random decoders (the verified and the stepped paths agree, a short
// clip, the decoder's position cap, an abort), and the network against torch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/causal_lm/decoder.h"
#include "ggml_ext/linear.h"
#include "kit/batch_paths.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "test_family.h"
#include "voxtral_realtime/tiny_voxtral_realtime.h"
#include "voxtral_realtime/voxtral_realtime.h"
#include "kit/load_refused.h"

namespace {

namespace vr = vocrin::voxtral_realtime;
using namespace voxtral_realtime_test;

// A session with two threads on a model file, with shortcuts for a public run and for the bare
// token list.
struct Loaded : vocrin_kit::LoadedFile<vr::Model, vr::Session> {
  explicit Loaded(const std::string& path) : LoadedFile(path, [](vocrin_session_params& p) { p.n_threads = 2; }) {}
  // The option carries the number of proposals: 0 steps token by token, and -1 leaves the default
  // of one.
  vocrin_status run(const std::vector<float>& pcm, int32_t option = -1) const {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.family_option = option;
    return LoadedFile::run(pcm, &rp);
  }
  // The tokens of an offline run with k proposals.
  std::vector<int32_t> tokens(const std::vector<float>& pcm, int32_t k, vocrin_status* st = nullptr) const {
    std::string text;
    std::vector<int32_t> out;
    // Goes past the public run, so a test can see the ids themselves and the exact proposal count.
    const vocrin_status r = vr::run_offline(s(), m(), pcm.data(), int32_t(pcm.size()), vr::kOfflineDelay, false, k,
                                            &text, &out);
    if (st != nullptr) *st = r;
    return out;
  }
};

// The audio embeddings a clip of n samples gives: the padded clip's frames through the front.
int32_t audio_rows(const vr::Model* m, int64_t n) {
  // Silence will do, because the number of frames depends on the length alone.
  std::vector<float> pad(size_t(vr::padded_length(m->hparams, n, vr::kOfflineDelay)), 0.0f), mel;
  int32_t mels = 0, frames = 0;
  if (m->mel->compute(pad.data(), int64_t(pad.size()), mel, &mels, &frames, 1) != VOCRIN_STATUS_OK) return -1;
  // The encoder halves the frames and the projector drops an incomplete group. 20 frames make 10
  // positions and, with a factor of 4, 2 rows.
  return ((frames - 2) / 2 + 1) / m->hparams.proj.downsample_factor;
}

TEST(VoxtralRealtimeLoad, RefusesInconsistentFilesWithTheirMessage) {
  // The lambdas below hold this string by reference, so it must outlive the call that runs them.
  const std::string p = "stt.voxtral_realtime.";
  using Case = vocrin_kit::Change<Geometry>;
  // Each case breaks one rule of a valid file. Some messages carry derived numbers: the projector
  // needs 32 * 4 = 128 inputs, and one extra token makes a tokenizer of 262 against a vocab_size
  // key held at 261.
  const std::vector<Case> cases = {
      {"encoder window", [&](Geometry& g) { g.int_keys[p + "encoder.sliding_window"] = 0; },
       "voxtral_realtime: stt.voxtral_realtime.encoder.sliding_window=0 is outside [1, 16384]"},
      {"encoder kv heads", [&](Geometry& g) { g.int_keys[p + "encoder.n_kv_heads"] = 1; },
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"projector width", [&](Geometry& g) { g.int_keys[p + "projector.input_dim"] = 64; },
       "voxtral_realtime: projector input_dim (64) != enc_d_model*downsample (128)"},
      {"decoder size", [&](Geometry& g) { g.int_keys[p + "decoder.intermediate_size"] = 0; },
       "voxtral_realtime: stt.voxtral_realtime.decoder.intermediate_size=0 is outside [1, 65536]"},
      {"decoder heads", [&](Geometry& g) { g.int_keys[p + "decoder.n_kv_heads"] = 3; },
       "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
      {"untied", [&](Geometry& g) { g.edit_keys = [&](vocrin_kit::ModelWriter& w) { w.set_bool((p + "decoder.tie_word_embeddings").c_str(), false); }; },
       "voxtral_realtime: decoder expects tied lm_head"},
      {"decoder act", [&](Geometry& g) { g.str_keys[p + "decoder.hidden_act"] = "gelu"; },
       "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
      {"encoder act", [&](Geometry& g) { g.str_keys[p + "encoder.hidden_act"] = "relu"; },
       "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
      {"projector act", [&](Geometry& g) { g.str_keys[p + "projector.hidden_act"] = "silu"; },
       "voxtral_realtime: unsupported projector hidden_act \"silu\""},
      {"time width", [&](Geometry& g) { g.int_keys[p + "time.embed_dim"] = 16; },
       "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
      {"frontend", [&](Geometry& g) { g.str_keys["stt.frontend.type"] = "raw"; },
       "voxtral_realtime: unsupported frontend type \"raw\""},
      {"vocabulary", [&](Geometry& g) { g.extra_tokens = 1; g.int_keys[p + "decoder.vocab_size"] = kVocab; },
       "voxtral_realtime: tokenizer vocab (262) != decoder vocab_size (261)"},
      {"pad as a string", [&](Geometry& g) { g.pad_key = false; g.str_keys[p + "streaming_pad_token_id"] = "32"; },
       "voxtral_realtime: KV stt.voxtral_realtime.streaming_pad_token_id has wrong type"},
      {"pad past the vocabulary", [&](Geometry& g) { g.int_keys[p + "streaming_pad_token_id"] = kVocab; },
       "voxtral_realtime: stt.voxtral_realtime.streaming_pad_token_id=261 is outside the vocabulary"},
      {"decoder window 0", [&](Geometry& g) { g.int_keys[p + "decoder.sliding_window"] = 0; },
       "voxtral_realtime: stt.voxtral_realtime.decoder.sliding_window=0 is outside [1, 16384]"},
      {"missing key", [&](Geometry& g) { g.int_keys[p + "time.ada_hidden"] = -1; },
       "voxtral_realtime: required KV \"stt.voxtral_realtime.time.ada_hidden\" missing or wrong type"},
      {"short window tensor",
       [&](Geometry& g) { g.edit_keys = [](vocrin_kit::ModelWriter& w) { w.add_values("frontend.window", {399}, std::vector<float>(399, 1.0f)); }; },
       "voxtral_realtime: tensor \"frontend.window\" has 399 elements, expected 400"},
  };
  vocrin_kit::expect_changes_refused(cases, "vr_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
}

// Covers what a file may leave out or set oddly and still load, and what a fresh session and the
// capabilities then report.
TEST(VoxtralRealtimeLoad, DefaultsAndWhatPassesTheChecks) {
  Geometry g;
  g.pad_key = false;
  // An encoder position limit of 0 would make no sense if it were used, yet the load must accept
  // it.
  g.int_keys["stt.voxtral_realtime.encoder.max_position_embeddings"] = 0;  // not checked
  Loaded l(write_model("vr_defaults.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const vr::Model* m = l.m();
  EXPECT_EQ(m->pad, 32) << "the pad id without its key";
  EXPECT_EQ(m->bos, kBos);
  EXPECT_EQ(m->eos, kEos);
  EXPECT_EQ(m->left_pad_tokens, 32);
  EXPECT_EQ(m->variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_TRUE(m->hparams.dec.tie_word_embeddings);
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  // Zero here means that no limit is reported. The decoder's position cap is applied when a clip
  // runs.
  EXPECT_EQ(caps.max_audio_ms, 0);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(m->features & 0x08, 0x08u);
  // The size of the decoder cache before a run has asked for more.
  EXPECT_EQ(l.s()->kv.n_ctx, 2048);
  // The stream extension is accepted in the stream slot only, and only under its own tag.
  EXPECT_TRUE(vr::ext_validate(l.model, 1, vr::kStreamTag));
  EXPECT_FALSE(vr::ext_validate(l.model, 0, vr::kStreamTag)) << "no extension for runs";
  EXPECT_FALSE(vr::ext_validate(l.model, 1, 0x12345678));
}

// Checks the pieces of a run one at a time, with numbers small enough to work out by hand: graph
// sizes, attention mask, time embedding, padding and proposal count.
TEST(VoxtralRealtimeGraphs, EncoderSizesMaskTimeEmbeddingAndRunSettings) {
  Geometry g;
  Loaded l(write_model("vr_graphs.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const vr::Model* m = l.m();
  // The sizes copied out of a graph, since the graph's tensors do not outlive the context they
  // were built in.
  struct Built {
    bool graph = false;
    int32_t T_enc = 0, T_proj = 0;
    int64_t rows = 0, width = 0;
  };
  auto encoder_of = [&](int32_t frames) {
    // The last argument tells ggml to allocate no tensor data, so the graph is only described and
    // never computed.
    ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const vr::EncoderGraph eg = vr::build_encoder_graph(ctx, m->weights, m->hparams, frames, true);
    Built b{eg.graph != nullptr, eg.T_enc, eg.T_proj};
    // Must be read before ggml_free, which releases the tensors that eg points to.
    if (eg.proj_out != nullptr) b.width = eg.proj_out->ne[0], b.rows = eg.proj_out->ne[1];
    ggml_free(ctx);
    return b;
  };
  {
    vocrin_test::LogCapture log;
    // 5 frames make 2 encoder positions, fewer than the 4 that one token needs. 4 frames are
    // refused earlier, with another message.
    EXPECT_FALSE(encoder_of(5).graph);
    EXPECT_TRUE(log.contains("voxtral_realtime encoder: T_enc=2 too small"));
    EXPECT_FALSE(encoder_of(4).graph);
    EXPECT_TRUE(log.contains("voxtral_realtime encoder: invalid n_mel_frames=4"));
  }
  const Built b = encoder_of(20);
  EXPECT_TRUE(b.graph);
  EXPECT_EQ(b.T_enc, 10);
  EXPECT_EQ(b.T_proj, 2) << "8 of the 10 frames make two tokens";
  EXPECT_EQ(b.width, g.h);
  EXPECT_EQ(b.rows, 2);

  std::vector<ggml_fp16_t> mask(16);
  // Four queries by four keys with a window of 2: each position sees itself and the one before it,
  // and nothing later.
  vr::sliding_window_mask(mask.data(), 4, 2);
  std::vector<int> open;
  // Closed entries are minus infinity, so the softmax gives them no weight. The others count as
  // open.
  for (ggml_fp16_t v : mask) open.push_back(std::isinf(ggml_fp16_to_fp32(v)) ? 0 : 1);
  EXPECT_EQ(open, (std::vector<int>{1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1})) << "row i: keys i-1 and i";

  const std::vector<float> freqs = {1.0f, 0.5f, 0.25f};
  // The cosines come first, then the sines, then zeros up to the width. At time 0 that is three
  // ones, three zeros and two zeros of padding.
  EXPECT_EQ(vr::time_embedding(freqs, 8, 0), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
  // At time 3 entry 1 is cos(3 * 0.5) and entry 5 is sin(3 * 0.25).
  const std::vector<float> t3 = vr::time_embedding(freqs, 6, 3);
  EXPECT_FLOAT_EQ(t3[1], float(std::cos(1.5)));
  EXPECT_FLOAT_EQ(t3[5], float(std::sin(0.75)));

  vr::Session* s = l.s();
  // The scales depend only on the delay, so they are computed once and kept in the session as one
  // column of width g.h for each decoder layer.
  ASSERT_EQ(vr::compute_ada_scales(s, m, 30), VOCRIN_STATUS_OK);
  const ggml_tensor* first = s->ada;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ne[0], g.h);
  EXPECT_EQ(first->ne[1], g.dec_layers);
  ASSERT_EQ(vr::compute_ada_scales(s, m, 30), VOCRIN_STATUS_OK);
  // The same tensor pointer shows that the second call computed nothing new.
  EXPECT_EQ(s->ada, first) << "kept for the same delay";
  std::vector<float> at30(size_t(g.h) * size_t(g.dec_layers)), at0(at30.size());
  // Read now, because the call for another delay replaces s->ada.
  ggml_backend_tensor_get(s->ada, at30.data(), 0, at30.size() * sizeof(float));
  ASSERT_EQ(vr::compute_ada_scales(s, m, 0), VOCRIN_STATUS_OK);
  EXPECT_EQ(s->ada_delay, 0);
  ggml_backend_tensor_get(s->ada, at0.data(), 0, at0.size() * sizeof(float));
  EXPECT_NE(at0, at30) << "another delay rebuilds the scales";

  // 32 + ceil(n / S) + 30 + 11 tokens of S samples.
  EXPECT_EQ(vr::padded_length(m->hparams, 1, 30), int64_t(kSamplesPerToken) * 74);
  EXPECT_EQ(vr::padded_length(m->hparams, kSamplesPerToken, 30), int64_t(kSamplesPerToken) * 74);
  EXPECT_EQ(vr::padded_length(m->hparams, kSamplesPerToken + 1, 30), int64_t(kSamplesPerToken) * 75);

  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  // Pairs of option and resulting count. 0 turns proposals off, -1 means the default of one, and
  // values above 8 are cut to 8.
  const std::vector<std::pair<int32_t, int32_t>> options = {{0, 0}, {-1, 1}, {1, 1}, {5, 5}, {20, 8}};
  for (const auto& [option, k] : options) {
    rp.family_option = option;
    EXPECT_EQ(vr::proposal_count(&rp), k) << option;
  }
  // A caller may pass a smaller, older record. The stated size ends before family_option, so its 0
  // must be ignored and the default used.
  rp.struct_size = 64;
  rp.family_option = 0;
  EXPECT_EQ(vr::proposal_count(&rp), 1) << "a record without the field";
  EXPECT_EQ(vr::proposal_count(nullptr), 1);
}

// The script's answer must not depend on how many tokens are proposed at once, and control tokens
// must not reach the cleaned text.
TEST(VoxtralRealtimeRun, ScriptedDecoderTextAndTheCleanedText) {
  Geometry g;
  g.script = hello_script();
  Loaded l(write_model("vr_hello.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(16000);
  for (int32_t option : {0, -1, 8}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(l.run(pcm, option), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(l.session), "Hello");
    ASSERT_EQ(l.s()->segments.size(), 1u);
    // The end is that of the clip's 16000 samples. The silence added around it for the model does
    // not count.
    EXPECT_EQ(l.s()->segments[0].end_ms, 1000);
  }
  // An end token first: kept in the raw text, dropped from the text.
  Geometry e;
  // The first token after the prompt is already the end, so there is no text at all, which is
  // still a success.
  e.script = {{kPad, kEos}};
  Loaded end(write_model("vr_end.gguf", e));
  ASSERT_NE(end.session, nullptr);
  EXPECT_EQ(end.run(pcm), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(end.session), "");
  EXPECT_EQ(end.s()->raw_text, "</s>");
  // Control tokens are dropped and white space is trimmed at both ends, also where a control token
  // stood between it and the text. The space inside stays.
  EXPECT_EQ(vr::detokenize(l.m(), {kBos, ' ', '\n', 'a', ' ', 'b', '\t', kPad, ' '}), "a b");
}

// Proposing several tokens and verifying them is only a faster way to the same greedy result, so
// each proposal count must give the ids of plain stepping.
TEST(VoxtralRealtimeRun, VerifiedAndSteppedDecodingAgree) {
  Loaded l(write_model("vr_random.gguf", {}, 11));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(24000);
  vocrin_status st = VOCRIN_STATUS_OK;
  // Zero proposals is the plain path, one token a step, and serves as the expected result.
  const std::vector<int32_t> stepped = l.tokens(pcm, 0, &st);
  ASSERT_EQ(st, VOCRIN_STATUS_OK);
  // 32 is the decoder width, so this counts the audio rows. It must be read after the stepped run,
  // as a verified run adds a row.
  const int32_t n_audio = int32_t(l.s()->audio.size()) / 32;
  // Agreement on only a token or two would prove little.
  ASSERT_GT(stepped.size(), 4u);
  for (int32_t k : {1, 2, 8}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(l.tokens(pcm, k, &st), stepped);
    EXPECT_EQ(st, VOCRIN_STATUS_OK);
  }
  // A cache that holds n_audio + 1 positions fits one proposal, not eight: the run makes room.
  const auto& d = l.m()->hparams.dec;
  vr::Session* s = l.s();
  // Replaces the session's cache with one too small for eight proposals. Verifying writes past the
  // accepted tokens, so without more room the run would overrun its cache.
  s->kv.release();
  ASSERT_TRUE(vocrin::causal_lm::kv_init(&s->kv, l.model->placement.primary, n_audio + 1, d.n_kv_heads, d.head_dim,
                                         d.n_layers, 0));
  EXPECT_EQ(l.tokens(pcm, 8, &st), stepped);
  // Room for the audio positions and all eight proposals.
  EXPECT_GE(s->kv.n_ctx, n_audio + 8);
}

// The prompt alone takes 63 positions, 1 start token, 32 left pads and 30 for the delay, and a run
// needs audio beyond it. The decoder's limit closes the range at the other end.
TEST(VoxtralRealtimeRun, ShortClipsThePositionCapAndAbort) {
  Geometry g;
  g.script = hello_script();
  // Halves the padding unit from 1280 to 640 samples, so clip lengths can be found that give
  // exactly 63 and 64 rows.
  g.int_keys["stt.voxtral_realtime.projector.audio_length_per_tok"] = 4;  // half a token per 640 samples
  const std::string path = write_model("vr_short.gguf", g);
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  // The first clip lengths (in 640-sample steps) that give 63 and 64 audio embeddings.
  int64_t at63 = -1, at64 = -1;
  // Searches upward for the first length that gives each count, and stops once 64 is found. The
  // asserts that follow catch a search without success.
  for (int64_t c = 1; c < 200 && at64 < 0; ++c) {
    const int32_t n = audio_rows(l.m(), c * 640);
    if (n == 63 && at63 < 0) at63 = c * 640;
    if (n == 64) at64 = c * 640;
  }
  ASSERT_GT(at63, 0);
  ASSERT_GT(at64, 0);
  {
    vocrin_test::LogCapture log;
    // 63 rows are used up by the prompt and leave nothing to decode, so the run is refused.
    EXPECT_EQ(l.run(chirp(int(at63))), VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("voxtral_realtime run: prompt 63 >= n_audio 63 (clip too short)"));
  }
  // One row more is the smallest clip that runs, and it already yields the full scripted answer.
  EXPECT_EQ(l.run(chirp(int(at64))), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "Hello");

  // The decoder's position cap: n_audio = cap - 1 runs, n_audio = cap is refused naming n_audio + 1.
  const std::vector<float> pcm = chirp(40000);
  const int32_t n_audio = audio_rows(l.m(), 40000);
  // n_audio rows need n_audio + 1 positions, so the first limit is just enough and the second is
  // one short.
  for (int32_t cap : {n_audio + 1, n_audio}) {
    Geometry c = g;
    c.int_keys["stt.voxtral_realtime.decoder.max_position_embeddings"] = cap;
    // The limit is part of the name, so the two models get separate files.
    Loaded capped(write_model("vr_cap_" + std::to_string(cap) + ".gguf", c));
    ASSERT_NE(capped.session, nullptr);
    vocrin_test::LogCapture log;
    const vocrin_status st = capped.run(pcm);
    if (cap > n_audio) {
      EXPECT_EQ(st, VOCRIN_STATUS_OK);
    } else {
      EXPECT_EQ(st, VOCRIN_STATUS_INPUT_TOO_LONG);
      EXPECT_TRUE(log.contains("voxtral_realtime run: clip needs " + std::to_string(n_audio + 1) + " positions > model max " +
                               std::to_string(cap)));
    }
  }

  int asked = 0;
  // The callback counts its calls and asks for an abort on the first.
  vocrin_session_set_abort_callback(
      l.session, [](void* u) { return int32_t(++*static_cast<int*>(u) >= 1); }, &asked);
  EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_ABORTED);
  // Once told to abort, the run must not ask again.
  EXPECT_EQ(asked, 1);
}

// Besides equal texts on both paths, this checks that the batched cache is reused and that one
// clip's refusal stays its own.
TEST(VoxtralRealtimeBatch, EachClipGetsWhatItsOwnRunGivesOnBothPaths) {
  Loaded l(write_model("vr_batch.gguf", {}, 11));
  ASSERT_NE(l.session, nullptr);
  vr::Session* s = l.s();
  // The clips have different lengths, so the batch has to handle rows that end at different
  // places.
  const std::vector<float> a = chirp(16000), b = chirp(9000), c = chirp(30000);
  std::vector<std::string> alone;
  for (const auto* x : {&a, &b, &c}) {
    ASSERT_EQ(l.run(*x), VOCRIN_STATUS_OK);
    alone.push_back(vocrin_full_text(l.session));
  }
  // If the texts were equal, clips swapped within the batch would go unnoticed.
  ASSERT_NE(alone[0], alone[2]) << "clips that tell a mix-up apart";
  // The same texts are expected on both paths. The wrapper is needed because a fatal failure
  // inside a helper only leaves the helper, not the test.
  ASSERT_NO_FATAL_FAILURE(vocrin_kit::expect_batch_paths(l, a, b, c, {alone, alone}));
  // Selects the decoder setting under which the clips run together, so that the batched cache is
  // in use below.
  s->decoder_use_flash = true;
  ASSERT_EQ(l.batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), VOCRIN_STATUS_OK);
  const ggml_backend_buffer_t first = s->kv_batched.buffer;
  // The clips change places in the same cache. If entries of the first batch were still read, the
  // second would show them.
  ASSERT_EQ(l.batch({b.data(), a.data()}, {int32_t(b.size()), int32_t(a.size())}), VOCRIN_STATUS_OK);
  EXPECT_EQ(s->kv_batched.buffer, first) << "the same count reuses the batched cache";
  // Clip a is now second, so the second result must be its text.
  EXPECT_EQ(l.session->batch_results[1].text, alone[0]);

  // An utterance past the decoder's position cap is refused by its index; the others run.
  Geometry g;
  // 16000 samples are padded to 32 + 13 + 30 + 11 = 86 tokens and stay below 100. 40000 are padded
  // to 32 + 32 + 30 + 11 = 105 and do not.
  g.int_keys["stt.voxtral_realtime.decoder.max_position_embeddings"] = 100;
  Loaded capped(write_model("vr_batch_cap.gguf", g, 11));
  ASSERT_NE(capped.session, nullptr);
  const std::vector<float> longer = chirp(40000);
  vocrin_test::LogCapture log;
  // The batch as a whole succeeds. The refusal is found in the status of the one clip.
  ASSERT_EQ(capped.batch({a.data(), longer.data()}, {int32_t(a.size()), int32_t(longer.size())}), VOCRIN_STATUS_OK);
  ASSERT_EQ(capped.session->batch_results.size(), 2u);
  EXPECT_EQ(capped.session->batch_results[0].status, VOCRIN_STATUS_OK);
  // The seed is the same and only the limit differs, so the text must equal that of the model
  // without the cap.
  EXPECT_EQ(capped.session->batch_results[0].text, alone[0]);
  EXPECT_EQ(capped.session->batch_results[1].status, VOCRIN_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("voxtral_realtime run_batch: utterance 1 input too long"));
}

// A stream of `pcm` in pieces of `piece` samples; the final text, the passes made (feeds after
// which the consumed mel frames moved) and the largest received time seen.
struct Streamed {
  // The result of opening the stream, kept apart from that of the later feeds and the finalize.
  vocrin_status begin = VOCRIN_STATUS_OK, status = VOCRIN_STATUS_OK;
  std::string text;
  int passes = 0;
  bool received_monotonic = true;
  int64_t received_ms = 0;
};
// A null ext leaves delay and interval at their defaults. The helper returns early on the first
// error, with the text still empty.
Streamed stream(Loaded& l, const std::vector<float>& pcm, int32_t piece, const vocrin_voxtral_realtime_stream_ext* ext) {
  Streamed r;
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  sp.extension = ext;
  r.begin = vocrin_stream_begin(l.session, nullptr, &sp);
  if (r.begin != VOCRIN_STATUS_OK) return r;
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  for (size_t at = 0; at < pcm.size(); at += size_t(piece)) {
    const int64_t before = l.s()->stream.mel_used;
    // The last piece holds what is left and may be shorter.
    const int32_t n = int32_t(std::min(pcm.size() - at, size_t(piece)));
    r.status = vocrin_stream_feed(l.session, pcm.data() + at, n, &u);
    if (r.status != VOCRIN_STATUS_OK) return r;
    // A feed may only store samples. A pass shows in the count of mel frames used, so comparing it
    // before and after tells the two apart. The work done by the finalize is not counted.
    if (l.s()->stream.mel_used != before) ++r.passes;
    if (u.audio_received_ms < r.received_ms) r.received_monotonic = false;
    r.received_ms = u.audio_received_ms;
  }
  // Decodes what the feeds left over, so the text is read only after it.
  r.status = vocrin_stream_finalize(l.session, &u);
  r.text = vocrin_full_text(l.session);
  return r;
}

// Fills in the size and the tag that begin checks. A value of -1 asks for the default.
vocrin_voxtral_realtime_stream_ext stream_ext(int32_t delay, int32_t interval) {
  vocrin_voxtral_realtime_stream_ext e{};
  e.struct_size = sizeof e;
  e.tag = VOCRIN_EXT_VOXTRAL_REALTIME;
  e.num_delay_tokens = delay;
  e.process_interval_ms = interval;
  return e;
}

TEST(VoxtralRealtimeStream, ExtensionRules) {
  Loaded l(write_model("vr_stream_ext.gguf"));
  ASSERT_NE(l.session, nullptr);
  struct Case {
    int32_t delay, interval;
    vocrin_status want;
  };
  // The delays 1, 15 and 30 are accepted while 0, 16 and 29 are refused, so 30 is allowed apart
  // from the short range. For the interval -1 is the default and 0 is valid, but -2 is an error.
  const std::vector<Case> cases = {{-1, -1, VOCRIN_STATUS_OK},  {30, 0, VOCRIN_STATUS_OK},
                                   {15, 250, VOCRIN_STATUS_OK}, {1, -1, VOCRIN_STATUS_OK},
                                   {0, -1, VOCRIN_STATUS_INVALID_ARGUMENT}, {16, -1, VOCRIN_STATUS_INVALID_ARGUMENT},
                                   {29, -1, VOCRIN_STATUS_INVALID_ARGUMENT}, {30, -2, VOCRIN_STATUS_INVALID_ARGUMENT}};
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + " / " + std::to_string(c.interval));
    const vocrin_voxtral_realtime_stream_ext e = stream_ext(c.delay, c.interval);
    sp.extension = &e;
    EXPECT_EQ(vocrin_stream_begin(l.session, nullptr, &sp), c.want);
    if (c.want == VOCRIN_STATUS_OK) {
      // A begin stores the resolved values and not the -1 it was given: 30 tokens and 1000 ms.
      EXPECT_EQ(l.s()->stream.n_delay, c.delay < 0 ? 30 : c.delay);
      EXPECT_EQ(l.s()->stream.interval_ms, c.interval < 0 ? 1000 : c.interval);
      vocrin_stream_reset(l.session);
      // After a reset no delay is set, which -1 stands for here.
      EXPECT_EQ(l.s()->stream.n_delay, -1);
    }
  }
  vocrin_voxtral_realtime_stream_ext small = stream_ext(30, 0);
  // A wrong declared size is told apart from a wrong value by its own status.
  small.struct_size = 20;
  sp.extension = &small;
  EXPECT_EQ(vocrin_stream_begin(l.session, nullptr, &sp), VOCRIN_STATUS_BAD_STRUCT_SIZE);
}

// How the audio is cut and how often the model runs must not change the text. The interval decides
// only how many passes are made.
TEST(VoxtralRealtimeStream, PiecesGiveTheOfflineTextAndPassesFollowTheInterval) {
  Loaded l(write_model("vr_stream.gguf", {}, 11));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(40000);
  ASSERT_EQ(l.run(pcm), VOCRIN_STATUS_OK);
  const std::string offline = vocrin_full_text(l.session);
  ASSERT_FALSE(offline.empty());
  // An interval of 0 runs a pass as soon as a feed has brought enough new frames.
  const vocrin_voxtral_realtime_stream_ext every = stream_ext(-1, 0);
  const Streamed small = stream(l, pcm, 1600, &every);
  ASSERT_EQ(small.begin, VOCRIN_STATUS_OK);
  ASSERT_EQ(small.status, VOCRIN_STATUS_OK);
  EXPECT_EQ(small.text, offline) << "100 ms pieces, a pass each";
  // 40000 samples in pieces of 1600 are 25 feeds. A few may pass without work, since the first
  // frames may not fill a step.
  EXPECT_GE(small.passes, 20);
  EXPECT_TRUE(small.received_monotonic);
  // 40000 samples at 16000 Hz are 2500 ms, including those that no pass has used yet.
  EXPECT_EQ(small.received_ms, 40000 * 1000 / 16000) << "every sample fed counts";
  const Streamed big = stream(l, pcm, 40000, nullptr);
  EXPECT_EQ(big.text, offline) << "one piece";
  const Streamed paced = stream(l, pcm, 1600, nullptr);
  EXPECT_EQ(paced.text, offline);
  // At the default interval of 1000 ms, 2.5 s of audio reach it twice. The last half second is
  // left for the finalize.
  EXPECT_EQ(paced.passes, 2) << "one pass a second of new audio";
}

// The encoder cache has a fixed number of slots, so a long stream has to drop old ones. Positions
// must go on counting from the start, or the text would part from the offline one after the first
// compaction.
TEST(VoxtralRealtimeStream, ALongStreamCompactsTheEncoderCacheAndKeepsPositions) {
  Loaded l(write_model("vr_stream_long.gguf", {}, 11));
  ASSERT_NE(l.session, nullptr);
  // An encoder frame covers 20 ms, so 34 s give 1700 of them before padding.
  const std::vector<float> pcm = chirp(16000 * 34);  // past 1536 encoder frames
  ASSERT_EQ(l.run(pcm, 0), VOCRIN_STATUS_OK);
  const std::string offline = vocrin_full_text(l.session);
  const Streamed r = stream(l, pcm, 16000, nullptr);
  ASSERT_EQ(r.status, VOCRIN_STATUS_OK);
  // slot_base moves only when old slots are dropped, so a value above 0 proves that the case was
  // reached.
  EXPECT_GT(l.s()->stream.slot_base, 0) << "compacted";
  EXPECT_GT(l.s()->stream.frames_made, vr::kEncoderCacheSlots);
  // The frames made go past the capacity while those held stay within it.
  EXPECT_LE(l.s()->stream.enc_used, vr::kEncoderCacheSlots);
  EXPECT_EQ(r.text, offline);
}

// At the decoder's limit a stream stops producing text but still ends with success, and the text
// so far is kept.
TEST(VoxtralRealtimeStream, StopsAtThePositionCapWithOneWarning) {
  Geometry g;
  // The two words follow each other without end, so only the limit can stop this decoder.
  g.script = {{kPad, kHello}, {kHello, kWorld}, {kWorld, kHello}};
  g.int_keys["stt.voxtral_realtime.decoder.max_position_embeddings"] = 100;
  Loaded l(write_model("vr_stream_cap.gguf", g));
  ASSERT_NE(l.session, nullptr);
  vocrin_test::LogCapture log;
  // 60000 samples come to 32 + 47 + 30 + 11 = 120 tokens, so the limit of 100 is reached before
  // the audio ends.
  const Streamed r = stream(l, chirp(60000), 8000, nullptr);
  ASSERT_EQ(r.status, VOCRIN_STATUS_OK);
  // Further feeds and the finalize meet the same limit, and must not repeat the warning.
  EXPECT_EQ(log.count("voxtral_realtime: output truncated at the 100-token context cap"), 1);
  EXPECT_EQ(l.s()->stream.next_pos, 100);
  // The prompt's token, then one a step at positions 63..99: "Hello" and " world" in turn.
  std::string want;
  // The prompt fills positions 0 to 62 and yields the first token. The 37 steps at 63 to 99 yield
  // the others, 38 in all.
  for (int i = 0; i < 38; ++i) want += i % 2 == 0 ? "Hello" : " world";
  EXPECT_EQ(r.text, want);
}

// Where our packed kernel runs, the load packs the encoder's and projector's weights, an encoding
// packs nothing more, and freeing the model frees the copies.
TEST(VoxtralRealtimeLoad, PacksTheEncoderWeightsTheRunsRead) {
  // Set before the load, since the weights are packed there.
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  const size_t before = vocrin::ggml_ext::packed_weight_copies();
  {
    Geometry g;
    Loaded l(write_model("vr_pack.gguf", g, 5));
    ASSERT_NE(l.session, nullptr);
    const size_t loaded = vocrin::ggml_ext::packed_weight_copies();
    // q, k and v together, out, gate, up and down per layer; the projector's two
    EXPECT_GE(loaded, before + 5 * size_t(g.enc_layers) + 2);
    const std::vector<float> pcm = chirp(40000);
    int32_t frames = 0, n_audio = 0;
    // The features must come first: they leave the mel in the session, and the encoder reads it
    // from there with the frame count given here.
    ASSERT_EQ(vr::features(l.s(), l.m(), pcm.data(), int32_t(pcm.size()), vr::kOfflineDelay, &frames),
              VOCRIN_STATUS_OK);
    ASSERT_EQ(vr::encode(l.s(), l.m(), frames, &n_audio), VOCRIN_STATUS_OK);
    ASSERT_GE(n_audio, 32);
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), loaded) << "the encoder packed nothing more";
  }
  // Checked outside the block, after the model and its copies have been released.
  EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), before);
}

// The encoder's rows and the greedy tokens are each compared with a torch reference, which gets
// this run's mel and audio rows as inputs.
TEST(VoxtralRealtimeNetwork, EncoderAndGreedyDecodeMatchTorch) {
  Geometry g;
  // The seed must match the one in write_case, so that both sides hold the same random weights.
  Loaded l(write_model("vr_net.gguf", g, 11));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(20000);
  vocrin_status st = VOCRIN_STATUS_OK;
  std::vector<int32_t> tokens = l.tokens(pcm, 1, &st);
  ASSERT_EQ(st, VOCRIN_STATUS_OK);
  const vr::Session* s = l.s();
  const int64_t frames = int64_t(s->mel.size()) / g.mels;
  const int32_t n_audio = int32_t(s->audio.size()) / g.h - 1;  // the verified run adds one zero row
  // Leaves out the added zero row, which the reference does not have.
  std::vector<float> audio(s->audio.begin(), s->audio.begin() + long(n_audio) * g.h);
  // The start token, then 32 left pads and 30 pads for the delay, the same 63 that the run uses.
  std::vector<int32_t> prompt(63, kPad);
  prompt[0] = kBos;
  auto write_case = [&](const char* name, const char* block) {
    vocrin_kit::ModelWriter c(11);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", block);
    c.add_values("in.mel", {frames, g.mels}, s->mel);
    // The decoder's reference starts from the rows this run made, so an encoder difference cannot
    // show up as a decoder one.
    c.add_values("in.audio", {g.h, n_audio}, audio);
    c.add_i32("in.prompt", {63}, prompt);
    c.set_i32("cfg.delay", 30);
    c.set_i32("cfg.steps", 24);
    const std::string p = vocrin_kit::temp_file(name);
    EXPECT_TRUE(c.write(p));
    return p;
  };
  const std::string enc_case = write_case("vr_enc.case", "voxtral_realtime.encoder");
  const std::string greedy_case = write_case("vr_greedy.case", "voxtral_realtime.greedy");
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, greedy_case}));
  EXPECT_TRUE(vocrin_kit::all_close(audio, vocrin_kit::read_reference(enc_case), vocrin_kit::kF32Tolerance));
  std::vector<int32_t> want;
  for (float t : vocrin_kit::read_reference(greedy_case)) want.push_back(int32_t(t));
  ASSERT_FALSE(want.empty());
  if (!tokens.empty() && tokens.back() == kEos) tokens.pop_back();
  // Guards the range below, which would read past the end if the run had fewer tokens than the
  // reference.
  ASSERT_GE(tokens.size(), want.size());
  EXPECT_EQ(std::vector<int32_t>(tokens.begin(), tokens.begin() + long(want.size())), want);
}

}  // namespace
