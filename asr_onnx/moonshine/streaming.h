#pragma once
// Moonshine streaming models exported to ONNX as five graphs (a stateful audio frontend, an
// encoder with a bounded look-back, an adapter, a cross-attention key/value projector and a
// single-step decoder with an explicit self-attention cache), a "streaming_config.json" and a
// "tokenizer.bin" token table. One call drives the chunked protocol over a whole recording.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ort/ort.h"
#include "session/error.h"

namespace asr_onnx::moonshine::streaming {

// The model's dimensions and special ids, the members of "streaming_config.json".
struct StreamingConfig {
  uint64_t encoder_dim = 0;  // width of a feature frame and of an encoded frame
  uint64_t decoder_dim = 0;  // width of a memory frame
  uint64_t depth = 0;        // decoder layers; the encoder looks back depth × 16 frames
  uint64_t nheads = 0;
  uint64_t head_dim = 0;
  uint64_t vocab_size = 0;  // logits used per step
  uint64_t bos_id = 0;
  uint64_t eos_id = 0;
  uint64_t frame_len = 0;
  uint64_t total_lookahead = 0;
  uint64_t d_model_frontend = 0;  // channels of the frontend's first carried convolution buffer
  uint64_t c1 = 0;                // channels of its second
  uint64_t c2 = 0;
  uint64_t max_seq_len = 448;  // most tokens generated
};

// The text of every token id, by id; entries may be empty.
using TokenTable = std::vector<std::string>;

struct MoonshineStreamingOnnxModel {
  ort::Session frontend;
  ort::Session encoder;
  ort::Session adapter;
  ort::Session cross_kv;
  ort::Session decoder_kv;
  TokenTable tokens;
  StreamingConfig config;
};

// The folder's "streaming_config.json", the five components (".ort" before ".onnx") and
// "tokenizer.bin".
OnnxResult<MoonshineStreamingOnnxModel> load(const std::filesystem::path& folder);

// Missing, fractional, too large or non-integer members take their defaults; a negative one is
// refused.
OnnxResult<StreamingConfig> read_config(const std::filesystem::path& path);

// The session of `name` in `folder`: code 0 tries "{name}.ort", "{name}.onnx"; 1, 2 and 3+
// (fp16, int8, int4) try the tagged ".ort", the plain ".ort", the tagged ".onnx", the plain ".onnx".
OnnxResult<ort::Session> load_component(const std::filesystem::path& folder, uint32_t quantization,
                                        const std::string& name);

// Length-prefixed records, one per id; a truncated last record is dropped.
OnnxResult<TokenTable> read_token_table(const std::filesystem::path& path);

// The carried state of one run; fresh for every recording.
struct StreamingState {
  explicit StreamingState(const StreamingConfig& config);

  std::vector<float> sample_buffer;  // 79 values
  std::vector<float> conv1_buffer;   // d_model_frontend × 4
  std::vector<float> conv2_buffer;   // c1 × 4
  std::vector<float> features;       // encoder_dim per frame
  std::vector<float> memory;         // decoder_dim per frame
  std::vector<float> k_self, v_self;    // depth × nheads × self_len × head_dim
  std::vector<float> k_cross, v_cross;  // depth × nheads × cross_len × head_dim
  int64_t sample_len = 0;
  int64_t frame_count = 0;
  int64_t pos_offset = 0;  // frames already given to the adapter
  int32_t feature_frames = 0;
  int32_t encoded_frames = 0;
  int32_t memory_frames = 0;
  int32_t self_len = 0;
  int32_t cross_len = 0;
  bool cross_valid = false;
};

inline constexpr size_t kChunkSamples = 1280;  // 80 ms per frontend call
inline constexpr size_t kSampleBufferSize = 79;

// Generated token ids (no start token) for a whole recording.
OnnxResult<std::vector<int64_t>> transcribe(const MoonshineStreamingOnnxModel& model, std::span<const float> samples);

// The frontend over `samples` in chunks of at most 1280; new frames go to the features.
OnnxResult<void> run_frontend(const MoonshineStreamingOnnxModel& model, StreamingState& state,
                              std::span<const float> samples);
// The encoder over the frames not yet encoded (with their left context), then the adapter.
OnnxResult<void> encode_new_frames(const MoonshineStreamingOnnxModel& model, StreamingState& state);
// The cross-attention caches of the whole memory.
OnnxResult<void> compute_cross_kv(const MoonshineStreamingOnnxModel& model, StreamingState& state);
// Greedy decoding, at most min(max_seq_len, ⌈seconds × 6.5⌉) tokens.
OnnxResult<std::vector<int64_t>> decode(const MoonshineStreamingOnnxModel& model, StreamingState& state,
                                        size_t sample_count);
uint32_t token_limit(size_t sample_count, const StreamingConfig& config);

// The ids' bytes (unknown, empty and "<...>" entries skipped), bad UTF-8 as U+FFFD, word marks as
// spaces, trimmed.
std::string decode_tokens(const TokenTable& tokens, std::span<const int64_t> ids);

// One recording's text: transcribe, then decode_tokens.
OnnxResult<std::string> transcribe_text(const MoonshineStreamingOnnxModel& model, std::span<const float> samples);

}  // namespace asr_onnx::moonshine::streaming
