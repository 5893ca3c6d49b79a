/*
 * Writes a small diarizer model to a temporary GGUF file and makes audio to feed it. A Geometry
 * becomes Hparams in hparams_of, and those drive both the metadata keys and the tensor list, so
 * the two describe the same shapes. write_model runs the whole chain: keys, weights, the caller's
 * edit, then the file.
 */
#pragma once
// Tiny random Sortformer diarizers for tests, in GGUF, written from the family's weight table.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/family_keys.h"
#include "kit/kit.h"
#include "sortformer/sortformer.h"
#include "support/tiny_model.h"

namespace sortformer_test {

struct Geometry {
  int speakers = 4, d = 32, heads = 2, layers = 2, ffn = 64, kernel = 9, channels = 8, mels = 80;
  int tf_layers = 2, tf_d = 16, tf_heads = 2, tf_ffn = 32;
  int chunk = 6, spkcache = 12, fifo = 8, period = 6;
};

inline vocrin::sortformer::Hparams hparams_of(const Geometry& g) {
  vocrin::sortformer::Hparams hp;
  hp.max_speakers = g.speakers;
  // One encoder frame in samples: hop_length 160 times subsampling 8 is 1280, or 80 ms at 16 kHz.
  // Change the three together.
  hp.frame_hop = 1280;
  hp.enc_n_layers = g.layers;
  hp.enc_d_model = g.d;
  hp.enc_n_heads = g.heads;
  hp.enc_d_ff = g.ffn;
  hp.enc_conv_kernel = g.kernel;
  hp.enc_subsampling_factor = 8;
  hp.enc_subsampling_channels = g.channels;
  hp.enc_feat_in = g.mels;
  hp.enc_pos_emb_max_len = 5000;
  hp.enc_conv_norm_type = "batch_norm";
  hp.tf_n_layers = g.tf_layers;
  hp.tf_d_model = g.tf_d;
  hp.tf_n_heads = g.tf_heads;
  hp.tf_d_ff = g.tf_ffn;
  hp.tf_activation = "relu";
  hp.num_mels = g.mels;
  hp.sample_rate = 16000;
  hp.n_fft = 512;
  hp.win_length = 400;
  hp.hop_length = 160;
  hp.window = "hann";
  hp.normalize = "per_feature";
  hp.dither = 1e-5f;
  hp.pre_emphasis = 0.97f;
  hp.stream_chunk_len = g.chunk;
  hp.stream_spkcache_len = g.spkcache;
  hp.stream_fifo_len = g.fifo;
  hp.stream_spkcache_update_period = g.period;
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "sortformer");
  vocrin_kit::write_keys(w, vocrin::sortformer::key_table(), hparams_of(g));
}

// The prefix goes in front of the weight table's names, for a diarizer stored inside a larger
// model.
inline std::vector<vocrin::TableTensor> tensors_of(const Geometry& g, const std::string& prefix = "") {
  const auto hp = hparams_of(g);
  return vocrin::sortformer::weight_table(prefix).list(vocrin::sortformer::table_widths(hp));
}

// Every weight, seeded by name, with positive running variances.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, tivok::test::TinyModel m,
                          const std::string& prefix = "") {
  const auto tensors = tensors_of(g, prefix);
  for (const auto& t : tensors)
    if (t.name.find("running_var") != std::string::npos)
      m.values.emplace(t.name, [](const auto&, std::vector<float> v) {
        // Batch norm divides by the root of the variance, so each value is lifted to at least 1:
        // -0.5 becomes 1.5.
        for (float& x : v) x = 1.0f + std::fabs(x);
        return v;
      });
  tivok::test::write_tensors(w, tensors, m);
}

// Returns an empty string when the file can't be written. The seed argument replaces m.seed, and
// edit runs last, so it sees the finished keys and weights.
inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const tivok::test::TinyModel& m = {},
                               const std::function<void(vocrin_kit::ModelWriter&)>& edit = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  tivok::test::TinyModel model = m;
  model.seed = seed;
  write_weights(w, g, model);
  if (edit) edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Two tones that alternate every half second.
inline std::vector<float> two_tones(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    // Samples 0 to 7999 take 220 Hz and 8000 to 15999 take 880 Hz. Both tones complete whole
    // cycles in half a second, so the wave has no jump at a switch.
    const bool first = (i / 8000) % 2 == 0;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (first ? 220.0f : 880.0f) * t);
  }
  return pcm;
}

}  // namespace sortformer_test
