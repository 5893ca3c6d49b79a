#pragma once
// Parakeet transducer models exported to ONNX as three graphs: a preprocessor from waveform to
// features, an encoder, and a prediction-and-joint network stepped once per emitted symbol.
// Greedy decoding emits at most 10 symbols per encoder frame; frames are 80 ms apart.
// Between two emissions the predictor's input and states stay the same, so a decoder-joint that
// takes several frames scores the frames up to the next emission in one call.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "features/matrix.h"
#include "ort/ort.h"
#include "parakeet/segments.h"
#include "session/error.h"
#include "session/transcription_result.h"

namespace asr_onnx::parakeet {

struct ParakeetModel {
  ParakeetModel(ort::Session enc, ort::Session joint, ort::Session pre)
      : encoder(std::move(enc)), decoder_joint(std::move(joint)), preprocessor(std::move(pre)) {}
  ort::Session encoder;
  ort::Session decoder_joint;
  ort::Session preprocessor;
  std::vector<std::string> vocabulary;  // by id, word marks already spaces
  size_t vocabulary_size = 0;
  int32_t blank_id = 0;  // "<blk>"
  // Whether the decoder-joint takes a run of encoder frames in one call ("encoder_outputs" with a
  // dynamic time axis, scores [1, T, 1, V]): its predictor then runs once per emitted symbol and
  // the joint once per run of frames, not once per frame.
  bool joint_takes_frame_runs = false;
};

// The folder's encoder-model and decoder_joint-model (".int8.onnx" preferred), "nemo128.onnx"
// and "vocab.txt".
OnnxResult<ParakeetModel> load(const std::filesystem::path& folder);
// The same with its sessions on `intra_threads` threads (ONNX Runtime's default for 0).
OnnxResult<ParakeetModel> load_on_threads(const std::filesystem::path& folder, unsigned intra_threads);

// One recording of 16 kHz mono samples: the text and its sentence-like segments.
OnnxResult<TranscriptionResult> transcribe_samples(const ParakeetModel& model, std::span<const float> samples);

// A batch: one row of `waveforms` per item, `lengths` its sample counts; one result per item.
OnnxResult<std::vector<TimestampedResult>> transcribe(const ParakeetModel& model, const features::Matrix& waveforms,
                                                      std::span<const int64_t> lengths);

}  // namespace asr_onnx::parakeet
