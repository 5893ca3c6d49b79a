#include "audio_toolkit/audio/sound_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tivok {
namespace {

constexpr int kReadBuffer = 64 * 1024;
// Sample rates a sound may declare: anything else is a damaged or hostile header, whose resampler
// alone would take seconds to build.
constexpr int kMinSourceRate = 1000, kMaxSourceRate = 768000;
// Output samples reserved per byte of the file at most, whatever length the container declares.
constexpr size_t kReservePerByte = 32;

fw::Result<void> check_rate(int rate) {
  if (rate < kMinSourceRate || rate > kMaxSourceRate)
    return fw::err("unsupported sample rate {} Hz (expected {} to {} Hz)", rate, kMinSourceRate, kMaxSourceRate);
  return fw::ok();
}

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg reads the open file through these, so the format is probed from the bytes alone and the
// path never reaches a protocol.
int read_packet(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

struct Io {
  AVIOContext* ctx = nullptr;
  ~Io() {
    if (ctx) {
      av_freep(&ctx->buffer);
      avio_context_free(&ctx);
    }
  }
};

struct Dict {
  AVDictionary* d = nullptr;
  ~Dict() { av_dict_free(&d); }
};

}  // namespace

fw::Result<std::vector<float>> decode_sound_file(const std::filesystem::path& path, uint32_t sample_rate,
                                                 uint16_t channels, const SoundDecodeOptions& options) {
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fw::err("{}: {}", path.string(), std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fw::err("{}: {}", path.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fw::err("{}: not a regular file", path.string());
  return decode_sound_fd(fd, sample_rate, channels, options);
}

fw::Result<std::vector<float>> decode_sound_fd(int fd, uint32_t sample_rate, uint16_t channels,
                                               const SoundDecodeOptions& options) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fw::err("{}", std::strerror(errno));
  int opaque = fd;
  Io io;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadBuffer));
  if (!buffer) return fw::err("out of memory");
  io.ctx = avio_alloc_context(buffer, kReadBuffer, 0, &opaque, &read_packet, nullptr, &seek);
  if (!io.ctx) {
    av_free(buffer);
    return fw::err("out of memory");
  }

  AVFormatContext* fmt_raw = avformat_alloc_context();
  if (!fmt_raw) return fw::err("out of memory");
  fmt_raw->pb = io.ctx;
  // Probing looks at every demuxer, but only a listed one reads the file, and none may open
  // anything else (an SDP text, a playlist or a reference to another file is refused).
  Dict open_options;
  av_dict_set(&open_options.d, "format_whitelist", options.formats, 0);
  av_dict_set(&open_options.d, "protocol_whitelist", "file", 0);
  if (int e = avformat_open_input(&fmt_raw, nullptr, nullptr, &open_options.d); e < 0)
    return fw::err("unrecognised audio format: {}", av_text(e));
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(fmt_raw, [](AVFormatContext* f) {
    avformat_close_input(&f);
  });
  if (int e = avformat_find_stream_info(fmt.get(), nullptr); e < 0) return fw::err("{}", av_text(e));
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return fw::err("no audio stream found");

  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> dec(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  if (!dec) return fw::err("out of memory");
  if (int e = avcodec_parameters_to_context(dec.get(), fmt->streams[stream]->codecpar); e < 0)
    return fw::err("{}", av_text(e));
  if (int e = avcodec_open2(dec.get(), codec, nullptr); e < 0) return fw::err("{}", av_text(e));
  if (dec->sample_rate != 0) FW_TRY(check_rate(dec->sample_rate));

  if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&dec->ch_layout, dec->ch_layout.nb_channels > 0 ? dec->ch_layout.nb_channels : 1);
  // A mono sound plays at full level on every channel; other layouts are mixed by the resampler.
  const bool mono = dec->ch_layout.nb_channels == 1;
  const uint16_t mixed = mono ? 1 : channels;
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, mixed);
  // The resampler follows the decoded frames themselves: a decoder may settle its sample format,
  // rate or layout only with the first frame, and reading frames with another setting mixes garbage.
  std::unique_ptr<SwrContext, void (*)(SwrContext*)> swr(nullptr, [](SwrContext* s) { swr_free(&s); });
  int in_format = -1, in_rate = 0;
  AVChannelLayout in_layout{};
  struct LayoutGuard {
    AVChannelLayout* layout;
    ~LayoutGuard() { av_channel_layout_uninit(layout); }
  } layout_guard{&in_layout};

  // The output grows as the frames are resampled, never past the longest sound accepted.
  const auto too_long = [&] { return fw::err("longer than {} s", options.max_secs); };
  const double max_frames = options.max_secs * sample_rate;
  if (fmt->duration > 0 && static_cast<double>(fmt->duration) / AV_TIME_BASE > options.max_secs) return too_long();
  const size_t limit = static_cast<size_t>(max_frames) * mixed;
  std::vector<float> out;
  // Room for the whole sound at once when the container knows its length, so a long file is not
  // copied while it grows.
  // The reservation is bounded by the file's size too: a short file may declare any length.
  if (fmt->duration > 0) {
    const double secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    struct stat st {};
    const size_t by_size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) * kReservePerByte : 0;
    out.reserve(std::min({static_cast<size_t>((secs * sample_rate + sample_rate) * mixed), limit + sample_rate * mixed,
                          by_size}));
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });

  auto convert = [&](const uint8_t** data, int samples) -> fw::Result<void> {
    if (!swr) return fw::ok();
    const int room = swr_get_out_samples(swr.get(), samples);
    if (room <= 0) return fw::ok();
    const size_t at = out.size();
    const size_t need = at + static_cast<size_t>(room) * mixed;
    if (need > out.capacity()) out.reserve(std::max(need, std::min(out.capacity() * 2, limit + static_cast<size_t>(room) * mixed)));
    out.resize(need);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    const int got = swr_convert(swr.get(), &dst, room, data, samples);
    if (got < 0) return fw::err("{}", av_text(got));
    out.resize(at + static_cast<size_t>(got) * mixed);
    if (out.size() > limit) return too_long();
    return fw::ok();
  };
  auto drain = [&]() -> fw::Result<void> {
    for (;;) {
      int e = avcodec_receive_frame(dec.get(), frame.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return fw::ok();
      if (e < 0) return fw::err("{}", av_text(e));
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&frame->ch_layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
      if (!swr || frame->format != in_format || frame->sample_rate != in_rate ||
          av_channel_layout_compare(&frame->ch_layout, &in_layout) != 0) {
        FW_TRY(check_rate(frame->sample_rate));
        FW_TRY(convert(nullptr, 0));  // what the previous resampler still holds
        SwrContext* raw = nullptr;
        if (int r = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(sample_rate),
                                        &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                        frame->sample_rate, 0, nullptr);
            r < 0)
          return fw::err("{}", av_text(r));
        swr.reset(raw);
        // A mix down to one channel averages the channels: FFmpeg's default matrix adds them at
        // -3 dB each, which lifts a stereo file by 3 dB and clips a loud one.
        if (mixed == 1) av_opt_set_double(swr.get(), "rematrix_maxval", 1.0, 0);
        if (int r = swr_init(swr.get()); r < 0) return fw::err("{}", av_text(r));
        in_format = frame->format;
        in_rate = frame->sample_rate;
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_copy(&in_layout, &frame->ch_layout);
      }
      FW_TRY(convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples));
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    if (options.cancelled && options.cancelled()) return fw::err("{}", kDecodeCancelled);
    int e = av_read_frame(fmt.get(), packet.get());
    if (e == AVERROR_EOF) break;
    if (e < 0) return fw::err("{}", av_text(e));
    if (packet->stream_index == stream) {
      e = avcodec_send_packet(dec.get(), packet.get());
      av_packet_unref(packet.get());
      if (e < 0 && e != AVERROR(EAGAIN)) return fw::err("{}", av_text(e));
      FW_TRY(drain());
    } else {
      av_packet_unref(packet.get());
    }
  }
  avcodec_send_packet(dec.get(), nullptr);
  FW_TRY(drain());
  FW_TRY(convert(nullptr, 0));  // what the resampler still holds
  if (mono && channels > 1) {
    std::vector<float> spread(out.size() * channels);
    for (size_t i = 0; i < out.size(); ++i)
      for (uint16_t c = 0; c < channels; ++c) spread[i * channels + c] = out[i];
    return spread;
  }
  return out;
}

}  // namespace tivok
