#pragma once
// The recorder's sample sink: copies each kept frame to the live preview and, while a voice memo
// records with live transcription, to the memo transcriber. Never fails.
#include <memory>
#include <span>
#include <vector>

#include "base/channel.h"
#include "audio_toolkit/audio/live_stream_tap.h"

namespace tivok::memo {

// The live memo transcriber's channel while a memo records with live transcription, else null.
void set_live_transcriber(std::shared_ptr<fw::Channel<std::vector<float>>> channel);
void live_sink(const LiveStreamTap& tap, std::span<const float> frame);

}  // namespace tivok::memo
