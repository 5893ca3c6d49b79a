/*
 * Works out who speaks when in 16 kHz samples with two ONNX models. The segmentation model scores
 * fixed windows, and window_turns makes timed turns of the scores. Turns that are long enough
 * become voice vectors through fbank and the embedding model; cluster groups the vectors,
 * fill_numbers covers the turns without one, and consolidate joins, separates and renumbers the
 * result. Speaker slots mean something only inside one window, so they are dropped early and the
 * clustering alone links voices across windows.
 */
#include "tivok/files/diarize_pipeline.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include <kiss_fftr.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fw/app.h"
#include "session/session.h"
#include "tivok/files/speaker_models.h"

namespace tivok::diarize {
namespace {

constexpr const char* kLog = "tivok::diarize";
// Ten seconds at 16 kHz.
constexpr size_t kWindowSamples = 160000;
constexpr size_t kClasses = 7;
constexpr size_t kMelBins = 80;
constexpr float kRate = 16000.0f;
constexpr size_t kFrameStep = 270;
// Half of one frame step in seconds: 270 / 16000 = 0.016875, halved.
constexpr float kHalfStep = 0.0084375f;
// A frame of 400 samples (25 ms) is zero-padded to 512 for the transform; frames start 160 samples
// (10 ms) apart.
constexpr size_t kFftSize = 512;
constexpr size_t kFrameLength = 400;
constexpr size_t kHop = 160;

// The IEEE 754 total order as a signed integer key.
int32_t order_key(float x) {
  const auto bits = std::bit_cast<int32_t>(x);
  // For a negative value the mask is 0x7FFFFFFF, which flips all bits but the sign, so -2 sorts
  // below -1. Positive values have a mask of 0 and keep their bits.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Sorting needs a consistent order even if a NaN turns up, which a plain < on floats does not
// give.
bool earlier(float a, float b) { return order_key(a) < order_key(b); }

// Progress is only informative: an exception while sending it is logged and the diarization goes
// on.
void emit_progress(fw::App& app, double fraction) {
  try {
    app.emit("file-diarize-progress", nlohmann::ordered_json(fraction));
  } catch (const std::exception& e) {
    fw::log::debug(kLog, "Diarization progress was not sent: {}", e.what());
  }
}

// The window and the mel triangles, built once.
struct FbankTables {
  std::vector<float> window;
  std::vector<std::vector<float>> weights;  // [80][256]
  std::shared_ptr<std::remove_pointer_t<kiss_fftr_cfg>> fft;

  FbankTables() : window(kFrameLength), weights(kMelBins, std::vector<float>(kFftSize / 2, 0.0f)) {
    // A Hann window raised to the power 0.85; dividing by 399 makes the first and last of the 400
    // points zero.
    for (size_t i = 0; i < kFrameLength; ++i)
      window[i] = static_cast<float>(
          std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 399.0), 0.85));
    constexpr float kLeft = 31.748642f;
    constexpr float kStep = 34.015358f;
    // Triangles are evenly spaced in mel, and each one's centre is the left edge of the next, so
    // neighbours overlap by half.
    for (size_t j = 0; j < kMelBins; ++j) {
      const float left = kLeft + static_cast<float>(j) * kStep;
      const float centre = left + kStep;
      const float right = centre + kStep;
      for (size_t k = 0; k < kFftSize / 2; ++k) {
        // Bin k lies at k * 16000 / 512 = 31.25 * k Hz; bin 32 is 1000 Hz, close to 1000 mel.
        const float mel = 1127.0f * std::log(1.0f + 31.25f * static_cast<float>(k) / 700.0f);
        if (left < mel && mel <= centre)
          weights[j][k] = (mel - left) / (centre - left);
        else if (centre < mel && mel < right)
          weights[j][k] = (right - mel) / (right - centre);
      }
    }
    // The configuration is allocated by the library, so it needs the library's own free function
    // as deleter.
    fft.reset(kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr), [](kiss_fftr_cfg c) { kiss_fftr_free(c); });
  }
};

const FbankTables& tables() {
  static const FbankTables t;
  return t;
}

// A clip offset reflected at both ends, then clamped into the clip.
size_t reflect(int64_t o, int64_t len) {
  int64_t r = o;
  if (o < 0) {
    // The edge sample is repeated: -1 maps to 0 and -120 to 119. A clip of 100 samples has no 119,
    // so the next line gives 200 - 120 = 80 instead.
    r = -o - 1;
    if (r >= len) r = 2 * len + o;
  } else if (o >= len) {
    r = 2 * len - 1 - o;
  }
  // Needs len of at least 1, or the clamp's bounds would cross; fbank returns early on an empty
  // clip.
  return static_cast<size_t>(std::clamp<int64_t>(r, 0, len - 1));
}

fw::Result<std::vector<float>> voice_vector(const ort::Session& model, std::span<const float> clip) {
  const std::vector<float> feats = fbank(clip);
  const std::vector<int64_t> shape{1, static_cast<int64_t>(feats.size() / kMelBins), static_cast<int64_t>(kMelBins)};
  FW_TRY_ASSIGN(auto input, ort::Value::tensor_f32(shape, feats));
  const ort::Value* inputs[] = {&input};
  FW_TRY_ASSIGN(auto outs, model.run({"feats"}, inputs, {model.output_names().at(0)}));
  FW_TRY_ASSIGN(auto v, outs.at(0).to_f32());
  float sum = 0;
  for (float x : v) sum += x * x;
  // Scaling to unit length lets cluster use a plain dot product as cosine similarity. The floor
  // avoids dividing by zero for an all-zero vector.
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& x : v) x /= norm;
  return v;
}

}  // namespace

// On a tie the higher class wins, because of the >=. The integer key gives a NaN a fixed place
// too, so the result does not depend on unordered comparisons.
size_t frame_class(std::span<const float> scores) {
  size_t best = 0;
  for (size_t c = 1; c < scores.size(); ++c)
    if (order_key(scores[c]) >= order_key(scores[best])) best = c;
  return best;
}

// Class 0 is silence, 1 to 3 are one speaker alone and 4 to 6 are the pairs; no class has all
// three. Anything out of range counts as not speaking.
bool class_has(size_t cls, size_t speaker) {
  static constexpr bool kActive[kClasses][3] = {{false, false, false}, {true, false, false}, {false, true, false},
                                                {false, false, true},  {true, true, false},  {true, false, true},
                                                {false, true, true}};
  return cls < kClasses && speaker < 3 && kActive[cls][speaker];
}

// The scores must hold at least frames * 7 values, which the caller checks. Each speaker slot is
// scanned by itself, so a pair class adds to the runs of both speakers and their turns may
// overlap.
void window_turns(std::span<const float> scores, size_t frames, size_t window_start, size_t real,
                  std::vector<LocalTurn>& out) {
  std::vector<size_t> classes(frames);
  for (size_t f = 0; f < frames; ++f) classes[f] = frame_class(scores.subspan(f * kClasses, kClasses));
  const float offset = static_cast<float>(window_start) / kRate;
  const float limit = static_cast<float>(real) / kRate;
  for (size_t speaker = 0; speaker < 3; ++speaker) {
    size_t f = 0;
    while (f < frames) {
      if (!class_has(classes[f], speaker)) {
        ++f;
        continue;
      }
      const size_t a = f;
      while (f < frames && class_has(classes[f], speaker)) ++f;
      const size_t b = f;
      // Frame f is centred on sample 270 * f + 495. The run's last frame is b - 1, hence 270 * b +
      // 225 for the end. Half a step on each side makes a run of n frames last n * 0.016875 s
      // unless clipped, so 17 frames (0.287 s) are dropped and 18 (0.304 s) are kept.
      const float start = std::max(static_cast<float>(kFrameStep * a + 495) / kRate - kHalfStep, 0.0f);
      // The limit is the real audio in the window, so no turn reaches into the zero padding.
      const float end = std::min(static_cast<float>(kFrameStep * b + 225) / kRate + kHalfStep, limit);
      if (end - start >= 0.3f) out.push_back(LocalTurn{offset + start, offset + end});
    }
  }
}

std::vector<float> fbank(std::span<const float> clip) {
  const auto& t = tables();
  const auto len = static_cast<int64_t>(clip.size());
  // Length over hop, rounded to the nearest: 79 samples give no frame, 80 give one and 400 give
  // three.
  const size_t frames = (clip.size() + 80) / kHop;
  std::vector<float> out(frames * kMelBins);
  if (clip.empty()) return out;
  std::vector<float> x(kFftSize);
  std::vector<kiss_fft_cpx> spectrum(kFftSize / 2 + 1);
  std::vector<float> power(kFftSize / 2);
  for (size_t k = 0; k < frames; ++k) {
    float sum = 0;
    for (size_t i = 0; i < kFrameLength; ++i) {
      // The offset of -120 puts the middle of the 400 samples at 160 * k + 80, the middle of hop
      // k. The first frame thus starts before the clip, and reflect supplies those samples.
      const int64_t o = static_cast<int64_t>(kHop * k) - 120 + static_cast<int64_t>(i);
      x[i] = clip[reflect(o, len)] * 32768.0f;
      sum += x[i];
    }
    const float mean = sum / static_cast<float>(kFrameLength);
    for (size_t i = 0; i < kFrameLength; ++i) x[i] -= mean;
    // Runs backwards so that x[i - 1] still has its unfiltered value when it is used. The first
    // sample has no predecessor and stands in for it itself.
    for (size_t i = kFrameLength - 1; i >= 1; --i) x[i] -= 0.97f * x[i - 1];
    x[0] -= 0.97f * x[0];
    for (size_t i = 0; i < kFrameLength; ++i) x[i] *= t.window[i];
    std::fill(x.begin() + kFrameLength, x.end(), 0.0f);
    kiss_fftr(t.fft.get(), x.data(), spectrum.data());
    // The transform yields 257 bins; the last is left out, as the mel weights cover 256.
    for (size_t b = 0; b < kFftSize / 2; ++b) power[b] = spectrum[b].r * spectrum[b].r + spectrum[b].i * spectrum[b].i;
    for (size_t j = 0; j < kMelBins; ++j) {
      float energy = 0;
      for (size_t b = 0; b < kFftSize / 2; ++b) energy += t.weights[j][b] * power[b];
      // The floor keeps silence from giving the logarithm of zero.
      out[k * kMelBins + j] = std::log(std::max(energy, 1.1920929e-7f));
    }
  }
  return out;
}

// Bottom-up clustering with average linkage: every vector starts as its own cluster and the
// closest two are merged until the target is reached. A k of 0 counts as 1; with no more vectors
// than the target, each keeps its own label.
std::vector<uint32_t> cluster(const std::vector<std::vector<float>>& vectors, uint32_t k) {
  const size_t m = vectors.size();
  const size_t target = std::max<uint32_t>(k, 1);
  std::vector<float> d(m * m, 0.0f);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = i + 1; j < m; ++j) {
      const size_t n = std::min(vectors[i].size(), vectors[j].size());
      float dot = 0;
      for (size_t c = 0; c < n; ++c) dot += vectors[i][c] * vectors[j][c];
      // Cosine distance for unit vectors, 0 for the same direction and 2 for opposite ones. Both
      // halves of the matrix are kept equal, so the merge step may read by row.
      d[i * m + j] = d[j * m + i] = 1.0f - dot;
    }
  std::vector<std::vector<size_t>> members(m);
  for (size_t i = 0; i < m; ++i) members[i] = {i};
  std::vector<bool> active(m, true);
  size_t count = m;
  while (count > target) {
    size_t bi = 0, bj = 0;
    bool found = false;
    float best = 0;
    for (size_t i = 0; i < m; ++i) {
      if (!active[i]) continue;
      for (size_t j = i + 1; j < m; ++j) {
        if (!active[j]) continue;
        // At least two clusters are active here, so a pair is always found; on equal distances the
        // first pair in index order wins.
        if (!found || d[i * m + j] < best) {
          best = d[i * m + j];
          bi = i;
          bj = j;
          found = true;
        }
      }
    }
    const auto ni = static_cast<float>(members[bi].size());
    const auto nj = static_cast<float>(members[bj].size());
    for (size_t o = 0; o < m; ++o) {
      if (!active[o] || o == bi || o == bj) continue;
      // Weighting by size keeps this the mean over all member pairs: sizes 2 and 1 at distances
      // 0.3 and 0.6 give (0.6 + 0.6) / 3 = 0.4.
      const float merged = (ni * d[bi * m + o] + nj * d[bj * m + o]) / (ni + nj);
      d[bi * m + o] = d[o * m + bi] = merged;
    }
    members[bi].insert(members[bi].end(), members[bj].begin(), members[bj].end());
    members[bj].clear();
    active[bj] = false;
    --count;
  }
  std::vector<uint32_t> labels(m, 0);
  uint32_t number = 0;
  // A merged cluster lives on under its lower index, so labels are numbered by each cluster's
  // first vector and vector 0 always gets label 0.
  for (size_t i = 0; i < m; ++i) {
    if (!active[i]) continue;
    for (size_t v : members[i]) labels[v] = number;
    ++number;
  }
  return labels;
}

std::vector<uint32_t> fill_numbers(const std::vector<LocalTurn>& turns,
                                   const std::vector<std::optional<uint32_t>>& numbers) {
  std::vector<uint32_t> out(turns.size(), 0);
  for (size_t i = 0; i < turns.size(); ++i) {
    if (numbers[i]) {
      out[i] = *numbers[i];
      continue;
    }
    // Takes the number of the turn whose start is nearest, the earlier in the list on a tie. Only
    // original numbers are consulted, so a filled-in one never spreads. With starts 1, 4 and 5 and
    // no number for the middle one, it follows the third.
    std::optional<float> nearest;
    for (size_t j = 0; j < turns.size(); ++j) {
      if (!numbers[j]) continue;
      const float gap = std::fabs(turns[j].start - turns[i].start);
      if (!nearest || gap < *nearest) {
        nearest = gap;
        out[i] = *numbers[j];
      }
    }
  }
  return out;
}

std::vector<SpeakerTurn> consolidate(std::vector<SpeakerTurn> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const SpeakerTurn& a, const SpeakerTurn& b) { return earlier(a.start_secs, b.start_secs); });
  std::vector<SpeakerTurn> out;
  for (const SpeakerTurn& item : items) {
    if (out.empty()) {
      out.push_back(item);
      continue;
    }
    SpeakerTurn& last = out.back();
    // The same speaker after a pause of up to one second, or overlapping, continues the turn; max
    // keeps the longer end.
    if (item.speaker == last.speaker && item.start_secs - last.end_secs <= 1.0f) {
      last.end_secs = std::max(last.end_secs, item.end_secs);
    } else if (item.start_secs < last.end_secs) {
      // Different speakers that overlap are parted halfway: 0-5 and 4-8 meet at 4.5. The max calls
      // keep either turn from ending before it starts.
      const float mid = (item.start_secs + last.end_secs) * 0.5f;
      last.end_secs = std::max(mid, last.start_secs);
      out.push_back(SpeakerTurn{item.speaker, mid, std::max(item.end_secs, mid)});
    } else {
      out.push_back(item);
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> renumbered;  // old, new
  for (SpeakerTurn& item : out) {
    auto it = std::find_if(renumbered.begin(), renumbered.end(), [&](const auto& p) { return p.first == item.speaker; });
    if (it == renumbered.end()) {
      // The size is read before the pair is added, so numbers start at 0 in order of appearance:
      // speakers 2, 0, 2 become 0, 1, 0.
      renumbered.emplace_back(item.speaker, static_cast<uint32_t>(renumbered.size()));
      item.speaker = renumbered.back().second;
    } else {
      item.speaker = it->second;
    }
  }
  // Parting overlaps can leave slivers or turns of zero length, which go here.
  std::erase_if(out, [](const SpeakerTurn& t) { return t.end_secs - t.start_secs < 0.1f; });
  return out;
}

fw::Result<std::vector<SpeakerTurn>> run_diarization(const float* samples, size_t n,
                                                     const std::filesystem::path& segmentation,
                                                     const std::filesystem::path& embedding, uint32_t speaker_count,
                                                     fw::App& app) {
  FW_TRY_ASSIGN(auto seg_model, asr_onnx::session::create_session(segmentation));
  FW_TRY_ASSIGN(auto emb_model, asr_onnx::session::create_session(embedding));
  if (seg_model.output_names().empty() || emb_model.output_names().empty()) return fw::err("a model has no output");

  // Segmentation, one window at a time.
  std::vector<LocalTurn> turns;
  std::vector<float> window(kWindowSamples);
  const std::vector<int64_t> window_shape{1, 1, static_cast<int64_t>(kWindowSamples)};
  for (size_t t = 0; t < n; t += kWindowSamples) {
    // A clip of 400000 samples gives windows at 0, 160000 and 320000, the last with 80000 real
    // samples. The buffer is reused, so its tail must be zeroed or it would still hold the
    // previous window.
    const size_t real = std::min(n, t + kWindowSamples) - t;
    std::copy(samples + t, samples + t + real, window.begin());
    std::fill(window.begin() + static_cast<std::ptrdiff_t>(real), window.end(), 0.0f);
    FW_TRY_ASSIGN(auto input, ort::Value::tensor_f32(window_shape, window));
    const ort::Value* inputs[] = {&input};
    auto outs = seg_model.run({"x"}, inputs, {seg_model.output_names()[0]});
    if (!outs) return fw::err("segmentation failed {}", outs.error());
    FW_TRY_ASSIGN(auto info, outs->at(0).info());
    FW_TRY_ASSIGN(auto scores, outs->at(0).to_f32());
    if (info.shape.size() < 2 || info.shape[1] < 0) return fw::err("segmentation failed the output has no frame axis");
    const auto frames = static_cast<size_t>(info.shape[1]);
    // window_turns slices the scores without a range check, so a short output has to stop here.
    if (scores.size() < frames * kClasses)
      return fw::err("segmentation failed {} scores for {} frames", scores.size(), frames);
    window_turns(scores, frames, t, real, turns);
  }
  // Turns arrive slot by slot within a window. They are sorted before the loop below, because
  // owners stores positions in this list.
  std::stable_sort(turns.begin(), turns.end(), [](const LocalTurn& a, const LocalTurn& b) { return earlier(a.start, b.start); });
  emit_progress(app, 0.4);
  if (turns.empty()) return std::vector<SpeakerTurn>{};

  // Voice vectors.
  std::vector<std::vector<float>> vectors;
  std::vector<size_t> owners;  // the turn of each vector
  for (size_t i = 0; i < turns.size(); ++i) {
    const LocalTurn& turn = turns[i];
    // Turns under half a second get no vector of their own; fill_numbers gives them a neighbour's
    // number later.
    if (turn.end - turn.start >= 0.5f) {
      const auto s = static_cast<size_t>(turn.start * kRate);
      const size_t e = std::min({static_cast<size_t>(turn.end * kRate), n, s + kWindowSamples});
      const size_t len = e > s ? e - s : 0;
      // With fewer than 80 samples fbank would produce no frame to feed the model.
      if (len >= 80) {
        auto v = voice_vector(emb_model, std::span<const float>(samples + s, len));
        if (v) {
          vectors.push_back(std::move(*v));
          owners.push_back(i);
        } else {
          fw::log::debug(kLog, "Turn {} has no voice vector: {}", i, v.error());
        }
      }
    }
    // This stage runs from 0.4 to 0.9: after the second of four turns it reports 0.4 + 1.0 / 4 =
    // 0.65.
    emit_progress(app, 0.4 + (static_cast<double>(i + 1) / 2.0) / static_cast<double>(turns.size()));
  }
  // With no vector there is no number to pass on, so the result is empty but not an error.
  if (vectors.empty()) return std::vector<SpeakerTurn>{};

  const std::vector<uint32_t> labels = cluster(vectors, speaker_count);
  std::vector<std::optional<uint32_t>> numbers(turns.size());
  for (size_t v = 0; v < owners.size(); ++v) numbers[owners[v]] = labels[v];
  const std::vector<uint32_t> filled = fill_numbers(turns, numbers);
  std::vector<SpeakerTurn> items;
  items.reserve(turns.size());
  for (size_t i = 0; i < turns.size(); ++i) items.push_back(SpeakerTurn{filled[i], turns[i].start, turns[i].end});
  emit_progress(app, 1.0);
  return consolidate(std::move(items));
}

fw::Result<std::vector<SpeakerTurn>> diarize(fw::App& app, const std::vector<float>& samples, uint32_t speaker_count) {
  const auto dir = models_dir();
  const auto segmentation = dir / kSegmentationFile;
  const auto embedding = dir / kEmbeddingFile;
  if (!models_installed(segmentation, embedding)) return fw::err("no-speaker-models");
  emit_progress(app, 0.0);
  auto turns = run_diarization(samples.data(), samples.size(), segmentation, embedding, speaker_count, app);
  // Sent whatever the outcome, since the failing and empty paths above return before they report
  // 1.0.
  emit_progress(app, 1.0);
  if (!turns) {
    fw::log::warn(kLog, "Speaker diarization failed: {}", turns.error());
    return fw::err("failed {}", turns.error());
  }
  fw::log::info(kLog, "Found {} speaker turns", turns->size());
  return turns;
}

}  // namespace tivok::diarize
