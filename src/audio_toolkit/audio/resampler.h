#pragma once
// Device-rate mono samples to 16 kHz frames of a fixed size. The sinc resampler (soxr) takes
// 1024-sample input chunks; a flush at the end of a recording drains it completely.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace tivok {

class FrameResampler {
 public:
  using FrameHandler = std::function<void(std::span<const float> frame)>;
  static constexpr size_t kChunkSize = 1024;
  static constexpr uint32_t kOutputRate = 16000;

  static fw::Result<FrameResampler> create(uint32_t input_rate, size_t frame_size);
  FrameResampler(FrameResampler&&) noexcept;
  FrameResampler& operator=(FrameResampler&&) noexcept;
  ~FrameResampler();

  void push(std::span<const float> samples, const FrameHandler& on_frame);
  void flush(const FrameHandler& on_frame);
  void reset();

  size_t frame_size() const { return frame_size_; }
  uint64_t total_in() const { return total_in_; }
  uint64_t total_out() const { return total_out_; }

 private:
  FrameResampler() = default;
  void run(const float* in, size_t n, const FrameHandler& on_frame);
  void emit(const float* out, size_t n, const FrameHandler& on_frame);

  struct Soxr;
  std::unique_ptr<Soxr> soxr_;  // absent at 16000 Hz
  uint32_t input_rate_ = 0;
  size_t frame_size_ = 0;
  std::vector<float> chunk_;
  std::vector<float> frame_;
  std::vector<float> out_;
  uint64_t total_in_ = 0;
  uint64_t total_out_ = 0;
};

}  // namespace tivok
