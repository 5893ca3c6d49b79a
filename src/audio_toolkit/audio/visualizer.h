#pragma once
// The microphone level meter: 16 band levels between 0 and 1 from the device-rate samples.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tivok {

class AudioVisualiser {
 public:
  static constexpr size_t kBands = 16;
  explicit AudioVisualiser(uint32_t sample_rate);
  AudioVisualiser(AudioVisualiser&&) noexcept;
  AudioVisualiser& operator=(AudioVisualiser&&) noexcept;
  ~AudioVisualiser();

  // Levels, lowest band first, each time the fed samples complete a transform.
  std::optional<std::vector<float>> feed(std::span<const float> samples);
  void reset() { pending_.clear(); }

  size_t fft_size() const { return n_; }
  const std::array<std::pair<size_t, size_t>, kBands>& bands() const { return bands_; }

 private:
  struct Fft;
  size_t n_ = 0;
  std::vector<float> window_;
  std::array<std::pair<size_t, size_t>, kBands> bands_{};
  std::vector<float> pending_;
  std::unique_ptr<Fft> fft_;
};

}  // namespace tivok
