#include "server/drawing.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include <fmt/format.h>
#include <pango/pangocairo.h>
#include <vips/vips8>

#include "server/markup.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace quorvella_server {

namespace {

using Failed = quorvella_base::ImageError;
constexpr int clip_fps = 24;

int even(double v) { return std::max(2, static_cast<int>(v / 2) * 2); }

std::optional<std::pair<double, double>> ratio(std::string_view aspect) {
  const auto colon = aspect.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  double a = 0;
  double b = 0;
  auto first = std::from_chars(aspect.data(), aspect.data() + colon, a);
  auto second = std::from_chars(aspect.data() + colon + 1, aspect.data() + aspect.size(), b);
  if (first.ec != std::errc() || second.ec != std::errc() || first.ptr != aspect.data() + colon ||
      second.ptr != aspect.data() + aspect.size() || a <= 0 || b <= 0)
    return std::nullopt;
  return std::pair{a, b};
}

void start_vips() {
  static std::once_flag once;
  // A second start in a process that also holds the program's own picture code is harmless.
  std::call_once(once, [] { (void)VIPS_INIT("quorvella-server"); });
}

// Pango's font thread frees font patterns after it has sorted fonts for them, looking them up in
// the font map's tables, while changing the map's resolution clears those tables: a SIGFPE in
// g_hash_table_lookup, seen in the tests. libvips fits text to a box by trying resolutions, and a
// thread's default map goes with the thread. So every thread draws with one map kept for the
// process at one resolution, one at a time, and the text is scaled to the picture afterwards.
constexpr int text_dpi = 72;
std::mutex text_lock;
PangoCairoFontMap* kept_fonts() {
  static PangoCairoFontMap* const fonts = [] {
    auto* map = PANGO_CAIRO_FONT_MAP(pango_cairo_font_map_new());
    pango_cairo_font_map_set_resolution(map, text_dpi);
    return map;
  }();
  return fonts;
}

// Two colours from the seed, the gradient between them, the prompt in white across the middle.
vips::VImage drawn(std::string_view prompt, Size size, std::uint32_t seed) {
  start_vips();
  auto channel = [&](int shift) { return static_cast<double>((seed >> shift) & 0x7f) + 40; };
  const std::vector<double> from = {channel(0), channel(7), channel(14)};
  const std::vector<double> to = {255 - channel(21), 255 - channel(3), 255 - channel(10)};
  vips::VImage xy = vips::VImage::xyz(size.w, size.h);
  vips::VImage t = (xy[0] / size.w + xy[1] / size.h) / 2;
  std::vector<vips::VImage> bands;
  for (int b = 0; b < 3; ++b) bands.push_back(t * (to[b] - from[b]) + from[b]);
  vips::VImage out = vips::VImage::bandjoin(bands).cast(VIPS_FORMAT_UCHAR);
  out = out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string words = prompt.empty() ? std::string("(no prompt)") : std::string(prompt);
  try {
    std::lock_guard lock(text_lock);
    pango_cairo_font_map_set_default(kept_fonts());
    vips::VImage mask = vips::VImage::text(escaped(words).c_str(), vips::VImage::option()
                                                                              ->set("font", "sans 48")
                                                                              ->set("width", 1200)
                                                                              ->set("dpi", text_dpi)
                                                                              ->set("align", VIPS_ALIGN_CENTRE));
    // Within four fifths of the width and three fifths of the height.
    const double scale = std::min(size.w * 0.8 / mask.width(), size.h * 0.6 / mask.height());
    mask = mask.resize(scale).gravity(VIPS_COMPASS_DIRECTION_CENTRE, size.w, size.h);
    out = mask.ifthenelse(std::vector<double>{255, 255, 255}, out, vips::VImage::option()->set("blend", true));
  } catch (const vips::VError&) {
    // A machine without fonts still gets its gradient.
  }
  return out;
}

struct Frames {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scale = nullptr;
  // The sound track, when one is asked.
  AVCodecContext* audio = nullptr;
  AVFrame* samples = nullptr;
  ~Frames() {
    sws_freeContext(scale);
    av_packet_free(&packet);
    av_frame_free(&frame);
    av_frame_free(&samples);
    avcodec_free_context(&codec);
    avcodec_free_context(&audio);
    if (format != nullptr) {
      if (format->pb != nullptr) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Sends one frame (none: the end) to `codec` and writes every packet it has ready.
int drain(Frames& f, AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
  int rc = avcodec_send_frame(codec, frame);
  if (rc < 0) return rc;
  for (;;) {
    rc = avcodec_receive_packet(codec, f.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // Each picture lasts one tick; without it the clip's length leaves out its last frame.
    if (codec == f.codec) f.packet->duration = 1;
    av_packet_rescale_ts(f.packet, codec->time_base, stream->time_base);
    f.packet->stream_index = stream->index;
    rc = av_interleaved_write_frame(f.format, f.packet);
    if (rc < 0) return rc;
  }
}

constexpr int tone_rate = 48000;
constexpr double tone_hz = 440;

// The sound track's encoder and its stream: AAC, one channel.
quorvella_base::Outcome<AVStream*, quorvella_base::ImageError> open_sound(Frames& f) {
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return Failed{"no AAC encoder"};
  AVStream* stream = avformat_new_stream(f.format, nullptr);
  f.audio = avcodec_alloc_context3(aac);
  f.samples = av_frame_alloc();
  if (stream == nullptr || f.audio == nullptr || f.samples == nullptr) return Failed{"out of memory for the encoder"};
  f.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
  f.audio->sample_rate = tone_rate;
  f.audio->bit_rate = 64000;
  f.audio->time_base = AVRational{1, tone_rate};
  av_channel_layout_default(&f.audio->ch_layout, 1);
  if (f.format->oformat->flags & AVFMT_GLOBALHEADER) f.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(f.audio, aac, nullptr);
  if (rc < 0) return Failed{"the sound encoder didn't open: " + av_text(rc)};
  if ((rc = avcodec_parameters_from_context(stream->codecpar, f.audio)) < 0) return Failed{av_text(rc)};
  stream->time_base = f.audio->time_base;
  f.samples->format = f.audio->sample_fmt;
  f.samples->sample_rate = tone_rate;
  f.samples->nb_samples = f.audio->frame_size;
  if ((rc = av_channel_layout_copy(&f.samples->ch_layout, &f.audio->ch_layout)) < 0) return Failed{av_text(rc)};
  if ((rc = av_frame_get_buffer(f.samples, 0)) < 0) return Failed{av_text(rc)};
  return stream;
}

// The tone from sample `sent` up to `until`, in the encoder's frames; answers the next sample.
quorvella_base::Outcome<std::int64_t, quorvella_base::ImageError> tone(Frames& f, AVStream* stream, std::int64_t sent,
                                                                       std::int64_t until) {
  while (sent < until) {
    int rc = av_frame_make_writable(f.samples);
    if (rc < 0) return Failed{av_text(rc)};
    // The last frame may be short: the clip's sound ends with its pictures.
    f.samples->nb_samples = static_cast<int>(std::min<std::int64_t>(f.audio->frame_size, until - sent));
    auto* out = reinterpret_cast<float*>(f.samples->data[0]);
    for (int i = 0; i < f.samples->nb_samples; ++i)
      out[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * tone_hz * static_cast<double>(sent + i) / tone_rate));
    f.samples->pts = sent;
    if ((rc = drain(f, f.audio, stream, f.samples)) < 0) return Failed{"encoding the sound failed: " + av_text(rc)};
    sent += f.samples->nb_samples;
  }
  return sent;
}

quorvella_base::Outcome<void, quorvella_base::ImageError> encode(const std::filesystem::path& path, const vips::VImage& still,
                                                  Size size, int frames, bool sound) {
  Frames f;
  int rc = avformat_alloc_output_context2(&f.format, nullptr, "mp4", path.c_str());
  if (rc < 0 || f.format == nullptr) return Failed{"no MP4 muxer: " + av_text(rc)};
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (h264 == nullptr) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (h264 == nullptr) return Failed{"no H.264 encoder"};
  AVStream* stream = avformat_new_stream(f.format, nullptr);
  f.codec = avcodec_alloc_context3(h264);
  f.frame = av_frame_alloc();
  f.packet = av_packet_alloc();
  if (stream == nullptr || f.codec == nullptr || f.frame == nullptr || f.packet == nullptr)
    return Failed{"out of memory for the encoder"};
  f.codec->width = size.w;
  f.codec->height = size.h;
  f.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  f.codec->time_base = AVRational{1, clip_fps};
  f.codec->framerate = AVRational{clip_fps, 1};
  f.codec->gop_size = clip_fps;
  if (f.format->oformat->flags & AVFMT_GLOBALHEADER) f.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(f.codec->priv_data, "preset", "ultrafast", 0);
  // The encoder's report of each clip is no news in the server's log; its warnings still are.
  f.codec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
  if ((rc = avcodec_open2(f.codec, h264, nullptr)) < 0) return Failed{"the encoder didn't open: " + av_text(rc)};
  if ((rc = avcodec_parameters_from_context(stream->codecpar, f.codec)) < 0) return Failed{av_text(rc)};
  stream->time_base = f.codec->time_base;
  AVStream* sound_stream = nullptr;
  if (sound) {
    auto opened = open_sound(f);
    if (!opened) return opened.error();
    sound_stream = opened.value();
  }
  if ((rc = avio_open(&f.format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return Failed{av_text(rc)};
  if ((rc = avformat_write_header(f.format, nullptr)) < 0) return Failed{av_text(rc)};
  f.frame->format = AV_PIX_FMT_YUV420P;
  f.frame->width = size.w;
  f.frame->height = size.h;
  if ((rc = av_frame_get_buffer(f.frame, 0)) < 0) return Failed{av_text(rc)};
  f.scale = sws_getContext(size.w, size.h, AV_PIX_FMT_RGB24, size.w, size.h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                           nullptr, nullptr, nullptr);
  if (f.scale == nullptr) return Failed{"no colour conversion"};
  std::int64_t sent = 0;  // samples of the tone so far
  for (int i = 0; i < frames; ++i) {
    // The picture slides along so that every frame differs from the one before; only across:
    // left to itself, the wrap moves it half its height down too.
    vips::VImage moved =
        still.wrap(vips::VImage::option()->set("x", i * size.w / std::max(frames, 1))->set("y", 0));
    std::size_t bytes = 0;
    std::unique_ptr<void, decltype(&g_free)> rgb(moved.write_to_memory(&bytes), &g_free);
    if (bytes < static_cast<std::size_t>(size.w) * size.h * 3) return Failed{"a frame came out short"};
    if ((rc = av_frame_make_writable(f.frame)) < 0) return Failed{av_text(rc)};
    const auto* planes = static_cast<const std::uint8_t*>(rgb.get());
    const int stride = size.w * 3;
    sws_scale(f.scale, &planes, &stride, 0, size.h, f.frame->data, f.frame->linesize);
    f.frame->pts = i;
    if ((rc = drain(f, f.codec, stream, f.frame)) < 0) return Failed{"encoding failed: " + av_text(rc)};
    // The sound as far as this picture's end, so that the two come interleaved.
    if (sound) {
      auto next = tone(f, sound_stream, sent, static_cast<std::int64_t>(i + 1) * tone_rate / clip_fps);
      if (!next) return next.error();
      sent = next.value();
    }
  }
  if ((rc = drain(f, f.codec, stream, nullptr)) < 0) return Failed{"encoding failed: " + av_text(rc)};
  if (sound && (rc = drain(f, f.audio, sound_stream, nullptr)) < 0)
    return Failed{"encoding the sound failed: " + av_text(rc)};
  if ((rc = av_write_trailer(f.format)) < 0) return Failed{av_text(rc)};
  return quorvella_base::outcome::success();
}

}  // namespace

Size size_of(std::string_view aspect, const std::optional<std::string>& resolution, bool video) {
  auto r = ratio(aspect).value_or(video ? std::pair{16.0, 9.0} : std::pair{1.0, 1.0});
  const double wide = std::max(r.first, r.second);
  const double narrow = std::min(r.first, r.second);
  double long_side = video ? 720.0 * wide / narrow : 1024.0;
  if (resolution && resolution->size() >= 2) {
    const std::string_view text(*resolution);
    double n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, n);
    const char unit = static_cast<char>(text.back() | 0x20);
    if (ec == std::errc() && end == text.data() + text.size() - 1 && n > 0) {
      if (unit == 'k') long_side = n * 1024;
      if (unit == 'p') long_side = n * wide / narrow;
    }
  }
  long_side = std::min(long_side, 4096.0);
  const double short_side = long_side * narrow / wide;
  if (r.first >= r.second) return {even(long_side), even(short_side)};
  return {even(short_side), even(long_side)};
}

quorvella_base::Outcome<std::string, quorvella_base::ImageError> picture(std::string_view prompt, Size size, std::uint32_t seed) {
  try {
    vips::VImage image = drawn(prompt, size, seed);
    void* buf = nullptr;
    std::size_t n = 0;
    image.write_to_buffer(".png", &buf, &n, vips::VImage::option()->set("compression", 1));
    std::unique_ptr<void, decltype(&g_free)> kept(buf, &g_free);
    return std::string(static_cast<const char*>(buf), n);
  } catch (const vips::VError& e) {
    return Failed{fmt::format("the picture couldn't be drawn: {}", e.what())};
  }
}

quorvella_base::Outcome<Clip, quorvella_base::ImageError> clip(std::string_view prompt, Size size, std::uint32_t seconds,
                                                std::uint32_t seed, bool sound) {
  seconds = std::max<std::uint32_t>(seconds, 1);
  static std::atomic<unsigned> made{0};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("quorvella-clip-{}-{}.mp4", ::getpid(), made++);
  struct Gone {
    std::filesystem::path p;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } gone{path};
  try {
    vips::VImage still = drawn(prompt, size, seed).copy_memory();
    auto made = encode(path, still, size, static_cast<int>(seconds) * clip_fps, sound);
    if (!made) return made.error();
  } catch (const vips::VError& e) {
    return Failed{fmt::format("the clip couldn't be drawn: {}", e.what())};
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return Failed{"the clip came out empty"};
  return Clip{std::move(bytes), static_cast<std::int64_t>(seconds) * 1000, clip_fps, sound};
}

}  // namespace quorvella_server
