#include "core/media/ffmpeg.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <numeric>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/media/frame_pool.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace quorvella_core::media::ffmpeg {

namespace fs = std::filesystem;

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct CloseInput {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeScaler {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;

FramePtr new_frame() { return FramePtr(av_frame_alloc()); }

// The opened file and its first video track. Cover art in a sound file is no video track.
struct Input {
  std::unique_ptr<AVFormatContext, CloseInput> format;
  AVStream* video = nullptr;
};

struct FreeParameters {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

// What reading a file's stream information found for its video track, for further readers of
// the same file.
struct Known {
  const AVInputFormat* format = nullptr;
  unsigned streams = 0;
  int index = -1;
  std::unique_ptr<AVCodecParameters, FreeParameters> parameters;
  AVRational time_base{0, 1};
  std::int64_t start_time = AV_NOPTS_VALUE;
  AVRational sample_aspect_ratio{0, 1};
};

Result<Known> known_of(const fs::path& path, const Input& input) {
  Known known;
  known.format = input.format->iformat;
  known.streams = input.format->nb_streams;
  known.index = input.video->index;
  known.parameters.reset(avcodec_parameters_alloc());
  if (!known.parameters) return unreadable(path, av_text(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_copy(known.parameters.get(), input.video->codecpar); rc < 0)
    return unreadable(path, av_text(rc));
  known.time_base = input.video->time_base;
  known.start_time = input.video->start_time;
  known.sample_aspect_ratio = input.video->sample_aspect_ratio;
  return known;
}

// Whether a file opened as far as its header may take what `known` found instead of reading
// its stream information again, which decodes its first frames once more. Only for the
// QuickTime family, whose packets carry their own times and so come out the same either way
// (Matroska's decoding times are guessed from what that reading found), and only for the same
// layout of tracks.
bool may_take(const AVFormatContext* f, const Known& known) {
  if (f->iformat != known.format || std::string_view(f->iformat->name) != "mov,mp4,m4a,3gp,3g2,mj2" ||
      f->nb_streams != known.streams || known.index < 0 || static_cast<unsigned>(known.index) >= f->nb_streams)
    return false;
  const AVStream* st = f->streams[known.index];
  return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && st->codecpar->codec_id == known.parameters->codec_id &&
         av_cmp_q(st->time_base, known.time_base) == 0;
}

// The file and its video track; with `known`, found by an earlier reader of the same file.
Result<Input> open_input(const fs::path& path, const Known* known = nullptr) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return unreadable(path, "no such file");

  // Only local files, and only the movie containers: other demuxers (playlists, concat
  // lists) would follow names written inside the file.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", "mov,matroska", 0);
  AVFormatContext* raw = nullptr;
  std::string url = "file:" + path.string();
  int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    bool not_a_video = rc == AVERROR_INVALIDDATA || rc == AVERROR(EINVAL);
    return unreadable(path, not_a_video ? std::string("no video track") : av_text(rc));
  }
  Input input{std::unique_ptr<AVFormatContext, CloseInput>(raw), nullptr};
  if (known != nullptr && may_take(raw, *known)) {
    AVStream* st = raw->streams[known->index];
    if ((rc = avcodec_parameters_copy(st->codecpar, known->parameters.get())) < 0) return unreadable(path, av_text(rc));
    st->start_time = known->start_time;
    st->sample_aspect_ratio = known->sample_aspect_ratio;
  } else if ((rc = avformat_find_stream_info(raw, nullptr)) < 0) {
    return unreadable(path, av_text(rc));
  }
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    AVStream* st = raw->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      input.video = st;
      break;
    }
  }
  if (input.video == nullptr) return unreadable(path, "no video track");
  return input;
}

const std::int32_t* display_matrix(const AVStream* st) {
  size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  return data != nullptr && size >= 9 * sizeof(std::int32_t) ? reinterpret_cast<const std::int32_t*>(data) : nullptr;
}

// Clockwise quarter turns that show the stored frames upright.
int quarter_turns(const AVStream* st) {
  const std::int32_t* m = display_matrix(st);
  if (m == nullptr) return 0;
  double ccw = av_display_rotation_get(m);
  if (!std::isfinite(ccw)) return 0;
  long turns = std::lround(-ccw / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

// Width and height as shown: pixel shape applied, swapped by a quarter turn.
std::pair<double, double> displayed_size(const AVStream* st, int width, int height) {
  double w = width, h = height;
  AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
  if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) w = w * sar.num / sar.den;
  if (const std::int32_t* m = display_matrix(st)) {
    // The matrix's b and c, in 16.16 fixed point.
    if (std::abs(m[1] / 65536.0) > 0.5 && std::abs(m[3] / 65536.0) > 0.5) std::swap(w, h);
  }
  return {w, h};
}

void reduce(std::int64_t& num, std::int64_t& den) {
  std::int64_t a = num, b = den;
  while (b != 0) a = std::exchange(b, a % b);
  if (a < 2) a = 1;
  num /= a;
  den /= a;
}

std::pair<std::int64_t, std::int64_t> frame_rate(const AVStream* st) {
  std::int64_t num = 24, den = 1;
  AVRational exact = st->r_frame_rate;
  AVRational nominal = st->avg_frame_rate;
  if (exact.num >= 1 && exact.den >= 1) {
    num = exact.num;
    den = exact.den;
  } else if (nominal.num > 0 && nominal.den > 0) {
    num = std::llround(av_q2d(nominal) * 1000);
    den = 1000;
  }
  reduce(num, den);
  return {num, den};
}

// The track's four-character code, first character in the lowest byte.
std::string codec_code(const AVCodecParameters* par) {
  std::uint32_t tag = par->codec_tag;
  if (tag == 0) {
    const AVCodecTag* const tables[] = {avformat_get_mov_video_tags(), nullptr};
    tag = av_codec_get_tag(tables, par->codec_id);
  }
  if (tag == 0) return "";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>((tag >> (8 * i)) & 0xff);
    if (c < 0x80)
      text += static_cast<char>(c);
    else
      text += "\xEF\xBF\xBD";
  }
  auto begin = text.find_first_not_of(" \t\n\v\f\r");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\n\v\f\r");
  return text.substr(begin, end - begin + 1);
}

int sws_colorspace(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_DEFAULT;
  }
}

bool full_range(const AVFrame* f) {
  switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return f->color_range == AVCOL_RANGE_JPEG;
  }
}

// `picture` rotated clockwise by `turns` quarter turns.
Frame rotated(Frame picture, int turns) {
  if (turns == 0) return picture;
  const std::uint32_t w = picture.width, h = picture.height;
  Frame out;
  out.space = picture.space;
  out.width = turns == 2 ? w : h;
  out.height = turns == 2 ? h : w;
  out.pixels.resize(picture.pixels.size());
  const auto* in = reinterpret_cast<const std::uint32_t*>(picture.pixels.data());
  auto* to = reinterpret_cast<std::uint32_t*>(out.pixels.data());
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = 0, sy = 0;
      if (turns == 1) {
        sx = y;
        sy = h - 1 - x;
      } else if (turns == 2) {
        sx = w - 1 - x;
        sy = h - 1 - y;
      } else {
        sx = w - 1 - y;
        sy = x;
      }
      to[std::size_t{y} * out.width + x] = in[std::size_t{sy} * w + sx];
    }
  return out;
}

std::uint32_t at_least_one(long v) { return static_cast<std::uint32_t>(std::max(1L, v)); }

// Decodes the frames of one video track in order, seeking where that is shorter.
class Reader {
 public:
  // `threads` decoding threads; 0: as many as the library chooses. Its frames come from
  // `pool`, which readers of one file may share; `known`, when given, is what an earlier
  // reader of the file found of it.
  static Result<Reader> open(const fs::path& path, std::shared_ptr<FramePool> pool, int threads = 0,
                             const Known* known = nullptr) {
    BOOST_OUTCOME_TRY(Input input, open_input(path, known));
    Reader r(path, std::move(input), std::move(pool));
    AVStream* st = r.input_.video;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return unreadable(path, fmt::format("no decoder for {}", avcodec_get_name(st->codecpar->codec_id)));
    r.codec_.reset(avcodec_alloc_context3(codec));
    if (!r.codec_) return unreadable(path, av_text(AVERROR(ENOMEM)));
    int rc = avcodec_parameters_to_context(r.codec_.get(), st->codecpar);
    if (rc < 0) return unreadable(path, av_text(rc));
    r.codec_->pkt_timebase = st->time_base;
    r.codec_->thread_count = threads;
    r.pool_->serve(r.codec_.get());
    if ((rc = avcodec_open2(r.codec_.get(), codec, nullptr)) < 0) return unreadable(path, av_text(rc));
    for (unsigned i = 0; i < r.input_.format->nb_streams; ++i)
      if (r.input_.format->streams[i] != st) r.input_.format->streams[i]->discard = AVDISCARD_ALL;
    r.start_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    r.turns_ = quarter_turns(st);
    return r;
  }

  // Only the frames shown at these times (seconds) will be asked for: any other frame that no
  // later frame refers to may be left undecoded.
  void want_only(std::span<const double> seconds) {
    wanted_.clear();
    for (double s : seconds) wanted_.push_back(target_of(s));
    std::sort(wanted_.begin(), wanted_.end());
  }

  Result<Known> known() const { return known_of(path_, input_); }

  // The stream time of `seconds` from the start.
  std::int64_t target_of(double seconds) const {
    double tb = av_q2d(input_.video->time_base);
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    seconds = std::min(seconds, 1e9);
    return start_ + std::llround(seconds / tb);
  }

  // The time of the key frame a seek to `seconds` lands before; the start when none is known.
  std::int64_t key_before(double seconds) const {
    const AVIndexEntry* key =
        avformat_index_get_entry_from_timestamp(input_.video, target_of(seconds), AVSEEK_FLAG_BACKWARD);
    return key == nullptr ? start_ : key->timestamp;
  }

  // The frame shown at `seconds` from the start: the last one that begins at or before it,
  // the first frame before the first, the last frame after the end.
  Result<const AVFrame*> at(double seconds) {
    std::int64_t target = target_of(seconds);

    if (!can_continue_to(target)) {
      BOOST_OUTCOME_TRY(seek(target));
    }
    for (;;) {
      if (ahead_) {
        if (pts(ahead_.get()) > target) break;
        held_ = std::move(ahead_);
      }
      if (at_end_) break;
      BOOST_OUTCOME_TRY(bool got, decode());
      if (!got) break;
    }
    if (held_) return held_.get();
    if (ahead_) return ahead_.get();
    return unreadable(path_, "no frame");
  }

  // The frame as an upright RGBA picture, scaled as asked.
  Result<Frame> picture(const AVFrame* f, Scale scale) {
    if (f->width <= 0 || f->height <= 0) return unreadable(path_, "empty frame");
    auto [dw, dh] = displayed_size(input_.video, f->width, f->height);
    std::uint32_t out_w = at_least_one(std::lround(dw)), out_h = at_least_one(std::lround(dh));
    if (scale.width != 0 && scale.height != 0) {
      out_w = scale.width;
      out_h = scale.height;
    } else if (scale.largest != 0) {
      auto fitted = quorvella_gen::pictures::fitted_size(out_w, out_h, scale.largest);
      out_w = fitted.width;
      out_h = fitted.height;
    }
    bool quarter = turns_ % 2 == 1;
    std::uint32_t sw = quarter ? out_h : out_w, sh = quarter ? out_w : out_h;

    scaler_.reset(sws_getCachedContext(scaler_.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                       static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_RGBA,
                                       SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!scaler_) return unreadable(path_, "frame size mismatch");
    const int* coefficients = sws_getCoefficients(sws_colorspace(f->colorspace));
    sws_setColorspaceDetails(scaler_.get(), coefficients, full_range(f) ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             0, 1 << 16, 1 << 16);

    Frame out;
    out.space = quorvella_gen::pictures::ColorSpace::Srgb;
    out.width = sw;
    out.height = sh;
    out.pixels.resize(std::size_t{sw} * sh * 4);
    std::uint8_t* planes[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(sw * 4), 0, 0, 0};
    int rows = sws_scale(scaler_.get(), f->data, f->linesize, 0, f->height, planes, strides);
    if (rows != static_cast<int>(sh)) return unreadable(path_, "frame size mismatch");

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0)
      for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
        unsigned a = out.pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c) out.pixels[i + c] = static_cast<std::uint8_t>((out.pixels[i + c] * a + 127) / 255);
      }
    return rotated(std::move(out), turns_);
  }

 private:
  Reader(fs::path path, Input input, std::shared_ptr<FramePool> pool)
      : path_(std::move(path)), input_(std::move(input)), pool_(std::move(pool)) {}

  static std::int64_t pts(const AVFrame* f) {
    if (f->best_effort_timestamp != AV_NOPTS_VALUE) return f->best_effort_timestamp;
    return f->pts != AV_NOPTS_VALUE ? f->pts : 0;
  }

  // Going on decoding reaches `target` without passing a key frame one could seek to.
  bool can_continue_to(std::int64_t target) const {
    if (!held_ || target < pts(held_.get())) return false;
    const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(input_.video, target, AVSEEK_FLAG_BACKWARD);
    return key == nullptr || key->timestamp <= pts(held_.get());
  }

  // Seeks to the key frame before `target`. The index counts decoding times, which can run
  // ahead of the times frames are shown; when the first frame is shown after the target, the
  // seek goes back further until it is not, or to the start.
  Result<void> seek(std::int64_t target) {
    std::int64_t second = std::max<std::int64_t>(1, std::llround(1.0 / av_q2d(input_.video->time_base)));
    std::int64_t back = 0;
    for (;;) {
      std::int64_t ts = target - back;
      bool from_start = ts <= start_;
      if (from_start) ts = start_;
      int rc = av_seek_frame(input_.format.get(), input_.video->index, ts, AVSEEK_FLAG_BACKWARD);
      if (rc < 0 && !from_start) {
        back = target - start_;
        continue;
      }
      if (rc < 0) return unreadable(path_, av_text(rc));
      avcodec_flush_buffers(codec_.get());
      held_.reset();
      ahead_.reset();
      at_end_ = false;
      draining_ = false;
      queued_.clear();
      sent_.clear();
      read_failure_ = 0;
      BOOST_OUTCOME_TRY(bool got, decode());
      if (from_start || !got || pts(ahead_.get()) <= target) return success();
      back = back == 0 ? second : back * 2;
    }
  }

  // Decodes the next frame into `ahead_`; false at the end of the track.
  Result<bool> decode() {
    FramePtr f = new_frame();
    if (!f) return unreadable(path_, av_text(AVERROR(ENOMEM)));
    for (;;) {
      int rc = avcodec_receive_frame(codec_.get(), f.get());
      if (rc == 0) {
        // Skipping trusts the packets' times to be the frames' times.
        if (f->pts == AV_NOPTS_VALUE || f->best_effort_timestamp != f->pts) wanted_.clear();
        ahead_ = std::move(f);
        return true;
      }
      if (rc == AVERROR_EOF) {
        at_end_ = true;
        return false;
      }
      if (rc != AVERROR(EAGAIN)) return unreadable(path_, av_text(rc));
      if (draining_) {
        at_end_ = true;
        return false;
      }
      BOOST_OUTCOME_TRY(read_ahead());
      if (queued_.empty()) {
        if (read_failure_ != 0 && read_failure_ != AVERROR_EOF) return unreadable(path_, av_text(read_failure_));
        draining_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      PacketPtr packet = std::move(queued_.front());
      queued_.pop_front();
      codec_->skip_frame = skippable(*packet) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      if (packet->pts != AV_NOPTS_VALUE) sent_.insert(packet->pts);
      rc = avcodec_send_packet(codec_.get(), packet.get());
      // A damaged packet costs its frame, not the video.
      if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN)) return unreadable(path_, av_text(rc));
    }
  }

  // Reads the track's packets ahead of the decoder: one when every frame is wanted, enough to
  // see which frames come next when some may be skipped. A read that fails ends the queue; its
  // failure counts once the decoder reaches it, as when reading one packet at a time.
  Result<void> read_ahead() {
    const std::size_t depth = wanted_.empty() ? 1 : 24;
    while (queued_.size() < depth && read_failure_ == 0) {
      PacketPtr packet(av_packet_alloc());
      if (!packet) return unreadable(path_, av_text(AVERROR(ENOMEM)));
      int rc = av_read_frame(input_.format.get(), packet.get());
      if (rc < 0) {
        read_failure_ = rc;
        break;
      }
      if (packet->stream_index == input_.video->index) queued_.push_back(std::move(packet));
    }
    return success();
  }

  // Whether the frame of `packet` is shown at none of the wanted times, so the decoder may drop
  // it when no other frame refers to it. It is when a frame shown after it, at or before the
  // next wanted time, is known, or when no time is wanted after it; never a key frame, nor a
  // frame that might be the first one shown after a seek.
  bool skippable(const AVPacket& packet) const {
    if (wanted_.empty() || packet.pts == AV_NOPTS_VALUE || (packet.flags & AV_PKT_FLAG_KEY) != 0) return false;
    const std::int64_t pts = packet.pts;
    if (sent_.empty() || *sent_.begin() >= pts) return false;
    auto next = std::lower_bound(wanted_.begin(), wanted_.end(), pts);
    if (next == wanted_.end()) return true;
    auto later = sent_.upper_bound(pts);
    if (later != sent_.end() && *later <= *next) return true;
    return std::any_of(queued_.begin(), queued_.end(), [&](const PacketPtr& q) {
      return q->pts != AV_NOPTS_VALUE && q->pts > pts && q->pts <= *next;
    });
  }

  fs::path path_;
  Input input_;
  std::shared_ptr<FramePool> pool_;  // before the decoder, which must go first
  std::unique_ptr<AVCodecContext, FreeCodec> codec_;
  std::deque<PacketPtr> queued_;  // read, not yet sent to the decoder
  std::set<std::int64_t> sent_;   // times of the packets sent since the last seek
  std::vector<std::int64_t> wanted_;  // stream times asked for, in order; empty: every frame
  int read_failure_ = 0;          // how reading ahead ended, 0 while it goes on
  std::unique_ptr<SwsContext, FreeScaler> scaler_;
  FramePtr held_;   // the last frame shown at or before the previous target
  FramePtr ahead_;  // the frame after it, decoded but not yet passed
  std::int64_t start_ = 0;
  int turns_ = 0;
  bool at_end_ = false;
  bool draining_ = false;
};

}  // namespace

Error unreadable(const fs::path& path, std::string_view reason) {
  return Error::rejected(fmt::format("can't read {} as a video: {}", path.string(), reason));
}

Result<Probe> probe(const fs::path& path) {
  BOOST_OUTCOME_TRY(Input input, open_input(path));
  const AVFormatContext* format = input.format.get();
  const AVStream* st = input.video;

  auto [w, h] = displayed_size(st, st->codecpar->width, st->codecpar->height);
  double seconds = 0;
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
    seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
  else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
  if (!std::isfinite(seconds) || seconds <= 0 || w < 1 || h < 1) return unreadable(path, "no length or size");

  Probe p;
  std::tie(p.fps_num, p.fps_den) = frame_rate(st);
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) p.has_audio = true;
  p.codec = codec_code(st->codecpar);
  p.duration_ms = std::llround(seconds * 1000);
  p.w = static_cast<std::uint32_t>(std::lround(w));
  p.h = static_cast<std::uint32_t>(std::lround(h));
  return p;
}

Result<std::vector<Frame>> frames_at(const fs::path& path, std::span<const double> times, Scale scale) {
  BOOST_OUTCOME_TRY(Reader reader, Reader::open(path, std::make_shared<FramePool>()));
  std::vector<Frame> frames;
  frames.reserve(times.size());
  for (double t : times) {
    BOOST_OUTCOME_TRY(const AVFrame* f, reader.at(t));
    BOOST_OUTCOME_TRY(Frame picture, reader.picture(f, scale));
    frames.push_back(std::move(picture));
  }
  return frames;
}

namespace {

// The pictures of `shots` from one reader, in order into `out`.
Result<void> take(Reader& reader, std::span<const Shot> shots, std::span<Frame> out) {
  std::vector<double> times;
  for (const Shot& s : shots) times.push_back(s.seconds);
  reader.want_only(times);
  const AVFrame* f = nullptr;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    if (i == 0 || shots[i].seconds != shots[i - 1].seconds) {
      BOOST_OUTCOME_TRY(f, reader.at(shots[i].seconds));
    }
    BOOST_OUTCOME_TRY(out[i], reader.picture(f, shots[i].scale));
  }
  return success();
}

}  // namespace

Result<std::vector<Frame>> shots(const fs::path& path, std::span<const Shot> shots, unsigned readers) {
  std::vector<Frame> out(shots.size());
  if (shots.empty()) return out;
  auto pool = std::make_shared<FramePool>();
  BOOST_OUTCOME_TRY(Reader first, Reader::open(path, pool));
  const bool in_order = std::is_sorted(shots.begin(), shots.end(),
                                       [](const Shot& a, const Shot& b) { return a.seconds < b.seconds; });
  // Where the shots behind each key frame begin, and what reaching their last one costs.
  std::vector<std::size_t> starts{0};
  std::vector<std::int64_t> costs;
  std::int64_t key = first.key_before(shots[0].seconds);
  for (std::size_t i = 1; in_order && i < shots.size(); ++i) {
    const std::int64_t k = first.key_before(shots[i].seconds);
    if (k == key) continue;
    costs.push_back(first.target_of(shots[i - 1].seconds) - key + 1);
    starts.push_back(i);
    key = k;
  }
  costs.push_back(first.target_of(shots.back().seconds) - key + 1);
  const std::size_t groups = in_order ? starts.size() : 1;
  const std::size_t workers = std::clamp<std::size_t>(readers, 1, groups);
  if (workers == 1) {
    BOOST_OUTCOME_TRY(take(first, shots, out));
    return out;
  }

  // Consecutive groups to each reader, about the same decoding each.
  std::int64_t total = 0;
  for (std::int64_t c : costs) total += std::max<std::int64_t>(c, 1);
  std::vector<std::size_t> cuts{0};
  std::int64_t sum = 0;
  for (std::size_t g = 0; g + 1 < groups && cuts.size() < workers; ++g) {
    sum += std::max<std::int64_t>(costs[g], 1);
    if (sum * static_cast<std::int64_t>(workers) >= total * static_cast<std::int64_t>(cuts.size())) cuts.push_back(starts[g + 1]);
  }
  cuts.push_back(shots.size());

  // Decoding threads in proportion to each reader's share: a reader with little to decode
  // gets few, as each thread holds frames of its own.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::int64_t> shares(cuts.size() - 1, 0);
  for (std::size_t g = 0, w = 0; g < groups; ++g) {
    while (w + 1 < cuts.size() - 1 && starts[g] >= cuts[w + 1]) ++w;
    shares[w] += std::max<std::int64_t>(costs[g], 1);
  }
  // Taken before any reading, as reading may change the track's parameters.
  BOOST_OUTCOME_TRY(const Known known, first.known());
  std::vector<Result<void>> results(cuts.size() - 1, success());
  std::vector<std::thread> running;
  for (std::size_t w = 1; w + 1 < cuts.size(); ++w) {
    const int threads = static_cast<int>(std::clamp<std::int64_t>(
        (static_cast<std::int64_t>(cores) * shares[w] + total / 2) / total, 1, static_cast<std::int64_t>(cores)));
    running.emplace_back([&, w, threads] {
      auto part = [&]() -> Result<void> {
        BOOST_OUTCOME_TRY(Reader reader, Reader::open(path, pool, threads, &known));
        return take(reader, shots.subspan(cuts[w], cuts[w + 1] - cuts[w]),
                    std::span(out).subspan(cuts[w], cuts[w + 1] - cuts[w]));
      };
      results[w] = part();
    });
  }
  results[0] = take(first, shots.subspan(0, cuts[1]), std::span(out).subspan(0, cuts[1]));
  for (auto& t : running) t.join();
  for (auto& r : results) {
    BOOST_OUTCOME_TRY(std::move(r));
  }
  return out;
}

}  // namespace quorvella_core::media::ffmpeg
