#include "audio_toolkit/audio/sound_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>
#include <fstream>
#include <memory>

namespace tivok {
namespace {

constexpr int kReadBuffer = 64 * 1024;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The file behind FFmpeg's reader, so the format is probed from the bytes alone.
int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* in = static_cast<std::ifstream*>(opaque);
  in->read(reinterpret_cast<char*>(buf), size);
  const auto n = static_cast<int>(in->gcount());
  return n > 0 ? n : AVERROR_EOF;
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<std::ifstream*>(opaque);
  in->clear();
  if (whence == AVSEEK_SIZE) {
    const auto pos = in->tellg();
    in->seekg(0, std::ios::end);
    const auto size = in->tellg();
    in->seekg(pos);
    return static_cast<int64_t>(size);
  }
  const auto dir = whence == SEEK_CUR ? std::ios::cur : whence == SEEK_END ? std::ios::end : std::ios::beg;
  in->seekg(offset, dir);
  return in->fail() ? -1 : static_cast<int64_t>(in->tellg());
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

}  // namespace

fw::Result<std::vector<float>> decode_sound_file(const std::filesystem::path& path, uint32_t sample_rate,
                                                 uint16_t channels) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fw::err("{}: {}", path.string(), std::strerror(errno));

  Io io;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kReadBuffer));
  if (!buffer) return fw::err("out of memory");
  io.ctx = avio_alloc_context(buffer, kReadBuffer, 0, &in, &read_packet, nullptr, &seek);
  if (!io.ctx) {
    av_free(buffer);
    return fw::err("out of memory");
  }

  AVFormatContext* fmt_raw = avformat_alloc_context();
  fmt_raw->pb = io.ctx;
  if (int e = avformat_open_input(&fmt_raw, nullptr, nullptr, nullptr); e < 0)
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
  avcodec_parameters_to_context(dec.get(), fmt->streams[stream]->codecpar);
  if (int e = avcodec_open2(dec.get(), codec, nullptr); e < 0) return fw::err("{}", av_text(e));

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
  std::vector<float> out;
  // Room for the whole sound at once when the container knows its length, so a long file is never
  // copied while it grows; an implausible length (over 4 hours) is not trusted.
  if (fmt->duration > 0) {
    const double secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    if (secs <= 4 * 3600.0) out.reserve(static_cast<size_t>((secs * sample_rate + sample_rate) * mixed));
  }
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });

  auto convert = [&](const uint8_t** data, int samples) -> fw::Result<void> {
    if (!swr) return fw::ok();
    const int room = swr_get_out_samples(swr.get(), samples);
    if (room <= 0) return fw::ok();
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(room) * mixed);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    const int got = swr_convert(swr.get(), &dst, room, data, samples);
    if (got < 0) return fw::err("{}", av_text(got));
    out.resize(at + static_cast<size_t>(got) * mixed);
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
  av_channel_layout_uninit(&in_layout);
  if (mono && channels > 1) {
    std::vector<float> spread(out.size() * channels);
    for (size_t i = 0; i < out.size(); ++i)
      for (uint16_t c = 0; c < channels; ++c) spread[i * channels + c] = out[i];
    return spread;
  }
  return out;
}

}  // namespace tivok
