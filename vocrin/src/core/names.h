#pragma once
// Names the families share: the GGUF keys every family reads, and the one helper for layer
// tensor names.
#include <string>

namespace vocrin {

namespace key {
inline constexpr char kCapabilityLangDetect[] = "stt.capability.lang_detect";
inline constexpr char kCapabilityStreaming[] = "stt.capability.streaming";
inline constexpr char kCapabilityTimestamps[] = "stt.capability.timestamps";
inline constexpr char kCapabilityTranslate[] = "stt.capability.translate";
inline constexpr char kFrontendCenter[] = "stt.frontend.center";
inline constexpr char kFrontendChunkLength[] = "stt.frontend.chunk_length";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendFMax[] = "stt.frontend.f_max";
inline constexpr char kFrontendFMin[] = "stt.frontend.f_min";
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendMelNorm[] = "stt.frontend.mel_norm";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendNSamples[] = "stt.frontend.n_samples";
inline constexpr char kFrontendNbMaxFrames[] = "stt.frontend.nb_max_frames";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendPadMode[] = "stt.frontend.pad_mode";
inline constexpr char kFrontendPreEmphasis[] = "stt.frontend.pre_emphasis";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kTranslationPairs[] = "stt.translation.pairs";
inline constexpr char kTranslationTargetLanguages[] = "stt.translation.target_languages";
inline constexpr char kVariant[] = "stt.variant";
}  // namespace key

// `block` (a pattern with the layer index, such as "enc.blocks.%d.") with `layer`, then `leaf`.
std::string layer_tensor_name(const char* block, int layer, const char* leaf);

}  // namespace vocrin
