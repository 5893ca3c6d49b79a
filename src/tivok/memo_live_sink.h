#pragma once
// The feed from the recorder to the live transcriber of the running voice memo: the sending end of
// an unbounded channel of 16 kHz mono blocks, and a flag that spares the recorder the lock while no
// memo records.
#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "base/channel.h"

namespace tivok::memo {

using SampleChannel = fw::Channel<std::vector<float>>;

std::atomic<bool>& LIVE_SINK_ACTIVE();

// Puts the sending end in the slot (closing one left there) and then sets the flag.
void install_live_sink(std::shared_ptr<SampleChannel> sender);
// Clears the flag, then drops the sending end: the channel closes, and the live transcriber ends
// once it has read what is left.
void clear_live_sink();
// Called by the recorder with every captured block; a copy goes to the memo while one records.
void live_sink(std::span<const float> samples);

}  // namespace tivok::memo
