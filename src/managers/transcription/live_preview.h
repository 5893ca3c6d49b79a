#pragma once
// The live preview's channel: the recorder's kept audio, the transcription task's finish and the
// cancel reach the worker that streams the loaded model, in the order they were sent.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "managers/transcription/language.h"

namespace tivok {

// The worker's final answer: the whole hypothesis before script conversion.
struct LiveTranscript {
  LanguageSource language_source;
  std::string text;
  std::vector<std::string> languages;
};

using LiveReply = std::promise<std::optional<LiveTranscript>>;

struct StreamMessage {
  enum class Kind { Audio, Finish, Cancel };
  Kind kind = Kind::Audio;
  std::vector<float> samples;         // Audio
  std::shared_ptr<LiveReply> reply;   // Finish: answered once, with none when there is no live text

  static StreamMessage audio(std::vector<float> samples) { return {Kind::Audio, std::move(samples), nullptr}; }
  static StreamMessage finish(std::shared_ptr<LiveReply> reply) { return {Kind::Finish, {}, std::move(reply)}; }
  static StreamMessage cancel() { return {Kind::Cancel, {}, nullptr}; }
};

using StreamChannel = fw::Channel<StreamMessage>;

// A sending end of the channel; the channel closes when the last one is released.
class StreamSender {
 public:
  explicit StreamSender(std::shared_ptr<StreamChannel> channel) : channel_(std::move(channel)) {}
  ~StreamSender() { channel_->close(); }
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;
  // False when the worker is gone.
  bool send(StreamMessage message) const { return channel_->send(std::move(message)); }

 private:
  std::shared_ptr<StreamChannel> channel_;
};

// Where the recorder sends audio for the live preview: only while enabled and a sender is there.
struct StreamFeed {
  std::atomic<bool> enabled{false};
  std::mutex mu;
  std::shared_ptr<StreamSender> sender;  // guarded by mu

  void send_audio(std::span<const float> samples) {
    if (!enabled.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (sender) sender->send(StreamMessage::audio(std::vector<float>(samples.begin(), samples.end())));
  }
};

}  // namespace tivok
