/*
 * Loads a CTC model with its vocabulary and turns samples into text. transcribe computes log-mel
 * frames, transposes them for the model, decodes the scores greedily and joins the visible pieces.
 * Audio that yields no frame gives an empty string, not an error.
 */
#include "gigaam/gigaam.h"

#include "base/log.h"
#include "decode/ctc.h"
#include "decode/sentencepiece.h"
#include "decode/tokens.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::gigaam {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::gigaam";

}  // namespace

OnnxResult<GigaAmOnnxModel> load(const std::filesystem::path& folder) {
  const auto vocab_path = folder / "vocab.txt";
  ONNX_TRY_ASSIGN(auto s, session::open_folder_model(folder, vocab_path, kLog, "GigaAM"));
  auto vocab = decode::load_vocab(vocab_path);
  if (!vocab) return OnnxEngineError::io(vocab.error());
  GigaAmOnnxModel m(std::move(s));
  m.pieces = std::move(vocab->pieces);
  // Field order matters here. The absent second value selects the plain spectrogram, with 64 mels,
  // frames of 320 samples and a hop of 160; the last two flags are read only in filterbank mode.
  m.mel_config = {8000.0f, std::nullopt, 64, 320, 160, 16000, 0.0f, true, false, true};
  // With 33 pieces and no "<blk>", the blank is 33, just outside the table.
  m.blank_id = vocab->blank_id ? *vocab->blank_id : static_cast<int64_t>(m.pieces.size());
  fw::log::info(kLog, "Loaded vocabulary with {} tokens, blank_idx={}", m.pieces.size(), m.blank_id);
  return m;
}

OnnxResult<std::string> transcribe(const GigaAmOnnxModel& model, std::span<const float> samples) {
  const auto& c = model.mel_config;
  if (samples.size() < c.frame_len) return std::string();
  const features::Matrix mel = features::compute(samples, c);
  fw::log::debug(kLog, "Mel spectrogram shape: [{}, {}]", mel.rows, mel.cols);
  if (mel.rows == 0) return std::string();
  // [T, bins] to [1, bins, T].
  std::vector<float> transposed(mel.data.size());
  // Bin by bin, then frame by frame: with 100 frames, bin 1 of frame 0 lands at index 100.
  for (size_t t = 0; t < mel.rows; ++t)
    for (size_t b = 0; b < mel.cols; ++b) transposed[b * mel.rows + t] = mel.at(t, b);
  const std::vector<int64_t> shape = {1, static_cast<int64_t>(mel.cols), static_cast<int64_t>(mel.rows)};
  auto features = ort::Value::tensor_f32(shape, transposed);
  if (!features) return session::ort_error_to_engine_error(features.error());
  const int64_t length[] = {static_cast<int64_t>(mel.rows)};
  auto lengths = ort::Value::tensor_i64(std::vector<int64_t>{1}, length);
  if (!lengths) return session::ort_error_to_engine_error(lengths.error());
  ONNX_TRY_ASSIGN(auto out, session::run_first_output(model.session, {"features", "feature_lengths"},
                                                       {&*features, &*lengths}));
  fw::log::debug(kLog, "Log probs shape: {}", session::shape_text(out.shape));
  if (out.shape[0] < 1) return std::string();
  const auto frames = static_cast<size_t>(out.shape[1]);
  const size_t all[] = {frames};
  const auto decoded = decode::greedy_decode(
      {out.data, static_cast<size_t>(out.shape[0]), frames, static_cast<size_t>(out.shape[2])}, all, model.blank_id)[0];
  // The pieces already hold spaces for word marks, so a piece led by a space begins a new word.
  return decode::join_pieces(decode::visible_pieces_next(model.pieces, decoded.tokens));
}

}  // namespace asr_onnx::gigaam
