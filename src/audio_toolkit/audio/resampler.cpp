/*
 * Turns device-rate samples into frames of one exact size: push() gathers chunks, run() passes
 * them through soxr and emit() cuts the output into frames. At 16 kHz there is no soxr state and
 * the input goes straight to emit(). After flush() has ended the input, reset() must come before
 * the next recording's samples.
 */
#include "audio_toolkit/audio/resampler.h"

#include <soxr.h>

namespace tivok {

struct FrameResampler::Soxr {
  soxr_t s = nullptr;
  ~Soxr() {
    if (s) soxr_delete(s);
  }
};

// Defaulted here because unique_ptr needs the complete Soxr type to delete it.
FrameResampler::FrameResampler(FrameResampler&&) noexcept = default;
FrameResampler& FrameResampler::operator=(FrameResampler&&) noexcept = default;
FrameResampler::~FrameResampler() = default;

fw::Result<FrameResampler> FrameResampler::create(uint32_t input_rate, size_t frame_size) {
  if (input_rate == 0 || frame_size == 0) return fw::err("Failed to create resampler");
  FrameResampler r;
  r.input_rate_ = input_rate;
  r.frame_size_ = frame_size;
  r.chunk_.reserve(kChunkSize);
  r.frame_.reserve(frame_size);
  if (input_rate != kOutputRate) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t s = soxr_create(input_rate, kOutputRate, 1, &error, &io, &q, &rt);
    if (!s || error) return fw::err("Failed to create resampler");
    r.soxr_ = std::make_unique<Soxr>();
    r.soxr_->s = s;
    // Room for one chunk's output and some spare: at 48 kHz 341 + 256 = 597 samples. run() loops
    // if more comes.
    r.out_.resize(kChunkSize * kOutputRate / input_rate + 256);
  }
  return r;
}

void FrameResampler::emit(const float* out, size_t n, const FrameHandler& on_frame) {
  while (n > 0) {
    size_t take = std::min(n, frame_size_ - frame_.size());
    frame_.insert(frame_.end(), out, out + take);
    out += take;
    n -= take;
    if (frame_.size() == frame_size_) {
      // The handler sees frame_ itself, which is cleared right after, so it must copy what it
      // wants to keep.
      on_frame(frame_);
      frame_.clear();
    }
  }
}

// Feeds `n` samples (or, with in == nullptr, the end of the input) and hands on all output.
void FrameResampler::run(const float* in, size_t n, const FrameHandler& on_frame) {
  for (;;) {
    size_t idone = 0, odone = 0;
    soxr_process(soxr_->s, in, n, &idone, out_.data(), out_.size(), &odone);
    total_out_ += odone;
    emit(out_.data(), odone, on_frame);
    if (in) {
      in += idone;
      n -= idone;
      // A full output buffer may mean that soxr holds more, so the loop goes on with n at 0 until
      // a call returns less than the buffer takes.
      if (n == 0 && odone < out_.size()) return;
    } else if (odone == 0) {
      return;
    }
  }
}

void FrameResampler::push(std::span<const float> samples, const FrameHandler& on_frame) {
  if (!soxr_) {
    emit(samples.data(), samples.size(), on_frame);
    return;
  }
  total_in_ += samples.size();
  const float* p = samples.data();
  size_t n = samples.size();
  while (n > 0) {
    size_t take = std::min(n, kChunkSize - chunk_.size());
    chunk_.insert(chunk_.end(), p, p + take);
    p += take;
    n -= take;
    // A remainder waits for the next push or the flush: 2500 samples on an empty chunk run twice
    // and leave 452.
    if (chunk_.size() == kChunkSize) {
      run(chunk_.data(), chunk_.size(), on_frame);
      chunk_.clear();
    }
  }
}

void FrameResampler::flush(const FrameHandler& on_frame) {
  if (soxr_) {
    if (!chunk_.empty()) run(chunk_.data(), chunk_.size(), on_frame);
    chunk_.clear();
    // The end of the input: soxr hands out what its filter still holds. Its output is aligned
    // with the input (no leading delay), so this yields total_in * 16000 / rate samples in all.
    if (total_in_ > 0) run(nullptr, 0, on_frame);
  }
  // The last frame is filled up with zeros: 100 samples left of 480 get 380.
  if (!frame_.empty()) {
    frame_.resize(frame_size_, 0.0f);
    on_frame(frame_);
    frame_.clear();
  }
}

void FrameResampler::reset() {
  chunk_.clear();
  frame_.clear();
  total_in_ = 0;
  total_out_ = 0;
  if (soxr_) soxr_clear(soxr_->s);
}

}  // namespace tivok
