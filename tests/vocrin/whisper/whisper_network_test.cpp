// The Whisper network of a tiny random model against the torch reference: encoder output, decoder
// log-probabilities of a fixed prompt (full and cached graphs) and the greedy token sequence of a
// whole run from samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kit/kit.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"
#include "kit/loaded.h"

namespace {

using namespace whisper_test;
using vocrin::whisper::WhisperModel;
using vocrin::whisper::WhisperSession;

// A 440 Hz sine at 16 kHz with peak 0.3, the same on every call; 16000 samples make one second.
std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f);
  return pcm;
}

// The model file plus the reference's inputs and settings.
void write_case(const std::string& path, const Geometry& g, const char* block, const std::vector<float>& mel,
                const std::vector<int32_t>& tokens) {
  // The reference computes with the weights in this file, so seed and geometry must give the same
  // values as the model file that the test loads. Otherwise the outputs could not agree.
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  write_weights(w, g);
  // Names the part of the network to compute; the test writes one file for each of its three
  // blocks.
  w.set_str("kit.block", block);
  w.set_u32("cfg.enc_heads", g.heads);
  w.set_u32("cfg.dec_heads", g.heads);
  w.set_u32("cfg.enc_layers", g.enc_layers);
  w.set_u32("cfg.dec_layers", g.dec_layers);
  w.set_u32("cfg.eot", kEot);
  w.set_u32("cfg.n_ctx", g.n_ctx);
  w.add_values("in.mel", {g.mels, g.frames}, mel);
  w.add_i32("in.tokens", {int64_t(tokens.size())}, tokens);
  w.add_i32("in.prompt", {2}, {kSot, kNoTs});
  // The end token is not in this list, so that decoding can stop. It is held back only at the
  // start, by the next list, which keeps the first token from ending the text.
  w.add_i32("in.suppress", {7}, {kSot, kEn, kDe, kTranslate, kTranscribe, kPrev, kNoSpeech});
  w.add_i32("in.begin_suppress", {1}, {kEot});
  // A failed ASSERT leaves only this function, which must return void for that reason; the calling
  // test goes on.
  ASSERT_TRUE(w.write(path));
}

TEST(WhisperNetwork, EncoderDecoderAndGreedyRunMatchTorch) {
  const Geometry g;
  const std::string path = write_model("net.gguf", g);
  const vocrin_kit::LoadedFile<vocrin_model, vocrin_session> loaded(path, [](vocrin_session_params& p) { p.n_threads = 2; });
  ASSERT_NE(loaded.session, nullptr);
  vocrin_model* model = loaded.model;
  vocrin_session* session = loaded.session;

  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;  // one greedy attempt
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.timestamps = VOCRIN_TIMESTAMPS_NONE;
  rp.extension = &ext;
  const std::vector<float> pcm = tone(16000);
  ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);

  auto* s = static_cast<WhisperSession*>(session);
  auto* m = static_cast<WhisperModel*>(model);
  ASSERT_EQ(s->features.size(), size_t(g.frames * g.mels));
  // The features of the run itself are handed to the reference, so a difference in the results
  // comes from the network and not from how the samples were turned into mel values.
  const std::vector<float> mel = s->features;

  // The encoder output of the run's window.
  std::vector<float> enc(size_t(g.d) * size_t(g.frames / 2));
  // The encoder halves the number of frames, and enc is sized to match.
  ASSERT_EQ(s->T_enc, g.frames / 2);
  ggml_backend_tensor_get(s->encoder_out.tensor, enc.data(), 0, enc.size() * sizeof(float));

  // Log-probabilities of a fixed prompt: the full decoder over the encoder output, and the cached
  // decoder over the cross-attention cache the run left behind.
  const std::vector<int32_t> prompt{kSot, kNoTs, 4, 17, 0, 26};
  const int n = int(prompt.size());
  vocrin::whisper::DecoderGraph dg;
  // The first callback builds the graph and returns its output; the second fills the inputs once
  // their tensors have memory. Both use dg, which therefore lives outside them.
  const std::vector<float> full = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) {
        vocrin::whisper::build_decoder_graph(&dg, ctx, m->weights, m->hparams, n, s->T_enc, false);
        return dg.out;
      },
      [&] {
        ggml_backend_tensor_set(dg.token_ids, prompt.data(), 0, prompt.size() * 4);
        ggml_backend_tensor_set(dg.encoder_out, enc.data(), 0, enc.size() * 4);
        std::vector<float> mask(size_t(n * n));
        // Row i is the position that looks and column j the one looked at. Row 1 is 0, 0, then
        // -1e9 four times: added before the softmax, -1e9 leaves practically no weight on later
        // tokens.
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) mask[size_t(i * n + j)] = j <= i ? 0.0f : -1e9f;
        ggml_backend_tensor_set(dg.causal_mask, mask.data(), 0, mask.size() * 4);
      });
  vocrin::whisper::DecoderKvGraph kg;
  // Must come after vocrin_run on the same session, because it reads the cross-attention values in
  // s->kv and computes none itself. The encoder output is not an input here, unlike in the full
  // graph.
  const std::vector<float> cached = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph* gf) {
        vocrin::whisper::build_decoder_kv_graph(&kg, ctx, m->weights, m->hparams, s->kv, n, 0, s->T_enc, 1, false,
                                                true);
        // The cache writes are nodes of the builder's graph that the output does not reach.
        for (int i = 0; i < ggml_graph_n_nodes(kg.graph); ++i) ggml_build_forward_expand(gf, ggml_graph_node(kg.graph, i));
        return kg.out;
      },
      [&] {
        ggml_backend_tensor_set(kg.token_ids, prompt.data(), 0, prompt.size() * 4);
        // One position for each of the six prompt tokens, counted from 0, as the prompt is decoded
        // from its start. A longer prompt needs more entries.
        std::vector<int32_t> pos{0, 1, 2, 3, 4, 5};
        ggml_backend_tensor_set(kg.pos_ids, pos.data(), 0, pos.size() * 4);
        // The mask widths are read from the graph, since the cache may have more columns than
        // there are tokens. Columns past i are closed up to K - 1, which also hides cache rows
        // beyond the prompt.
        const int64_t K = kg.causal_mask->ne[0], R = kg.cross_mask->ne[0];
        std::vector<float> mask(size_t(K * n)), cm(size_t(R * n));
        for (int i = 0; i < n; ++i) {
          for (int64_t j = 0; j < K; ++j) mask[size_t(i * K + j)] = j <= i ? 0.0f : -1e9f;
          for (int64_t j = 0; j < R; ++j) cm[size_t(i * R + j)] = j < s->T_enc ? 0.0f : -1e9f;
        }
        ggml_backend_tensor_set(kg.causal_mask, mask.data(), 0, mask.size() * 4);
        ggml_backend_tensor_set(kg.cross_mask, cm.data(), 0, cm.size() * 4);
      });
  ASSERT_EQ(s->kv.T_enc_padded, 256);  // 100 frames: the cross mask hides rows 100..255

  const std::string c_enc = vocrin_kit::temp_file("enc.case"), c_dec = vocrin_kit::temp_file("dec.case"),
                    c_greedy = vocrin_kit::temp_file("greedy.case");
  write_case(c_enc, g, "whisper.encoder", mel, prompt);
  write_case(c_dec, g, "whisper.decoder", mel, prompt);
  write_case(c_greedy, g, "whisper.greedy", mel, prompt);
  // Has to run before read_reference, which picks up the result by the path of each case file.
  ASSERT_TRUE(vocrin_kit::run_reference({c_enc, c_dec, c_greedy}));

  EXPECT_TRUE(vocrin_kit::all_close(enc, vocrin_kit::read_reference(c_enc), vocrin_kit::kF32Tolerance));
  const std::vector<float> want_dec = vocrin_kit::read_reference(c_dec);
  // Both decoders are held to the same reference values, so they also agree with each other within
  // twice the tolerance.
  EXPECT_TRUE(vocrin_kit::all_close(full, want_dec, vocrin_kit::kF32Tolerance));
  EXPECT_TRUE(vocrin_kit::all_close(cached, want_dec, vocrin_kit::kF32Tolerance));

  std::vector<int32_t> want_tokens, want_text;
  // The reference gives its tokens as floats; ids below 48 are exact in a float, so the cast loses
  // nothing.
  for (float f : vocrin_kit::read_reference(c_greedy)) want_tokens.push_back(int32_t(f));
  ASSERT_FALSE(want_tokens.empty());
  // The raw text is built from all tokens, the full text only from those that pass is_text_token,
  // so the special ones are left out here.
  for (int32_t t : want_tokens)
    if (vocrin::whisper::is_text_token(t, kT0, kVocab)) want_text.push_back(t);
  EXPECT_EQ(vocrin_raw_text(session), vocrin::whisper::raw_text_with_timestamps(want_tokens, m->tok, kT0));
  EXPECT_EQ(vocrin_full_text(session), vocrin::whisper::full_text(want_text, m->tok));
  // Without timestamps: one segment holding the whole text, at 0..0, and kind 0.
  ASSERT_EQ(vocrin_n_segments(session), 1);
  vocrin_segment seg;
  vocrin_segment_init(&seg);
  ASSERT_EQ(vocrin_get_segment(session, 0, &seg), VOCRIN_STATUS_OK);
  EXPECT_STREQ(seg.text, vocrin_full_text(session));
  EXPECT_EQ(seg.end_ms, 0);
  EXPECT_EQ(vocrin_returned_timestamp_kind(session), 0);
  ASSERT_EQ(s->chunk_traces.size(), 1u);
  // The trace keeps the window's real extent, 10 ms a frame, even though the segment itself
  // reports an end of 0.
  EXPECT_EQ(s->chunk_traces[0].end_ms, g.frames * 10);

}

}  // namespace
