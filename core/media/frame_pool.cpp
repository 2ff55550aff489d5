#include "core/media/frame_pool.hpp"

#include <sys/mman.h>

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace quorvella_core::media::ffmpeg {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Each plane starts on the widest alignment the library's SIMD code asks for, and has the
// padding its own pool leaves after a plane.
constexpr std::size_t plane_align = 64;
constexpr std::size_t plane_padding = 16 + plane_align - 1;

void unmap(void* length, std::uint8_t* data) { ::munmap(data, reinterpret_cast<std::uintptr_t>(length)); }

// A buffer of `size` zero bytes: a huge-page mapping when it fills most of one, else the
// library's own allocation.
AVBufferRef* allocate(std::size_t size) {
  if (size < huge_page / 2) return av_buffer_allocz(size);
  const std::size_t length = (size + huge_page - 1) / huge_page * huge_page;
  void* raw = ::mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* begin = static_cast<std::uint8_t*>(raw);
  auto* start = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(begin) + huge_page - 1) &
                                                ~std::uintptr_t{huge_page - 1});
  if (start != begin) ::munmap(begin, static_cast<std::size_t>(start - begin));
  if (const auto tail = static_cast<std::size_t>(begin + length + huge_page - (start + length)); tail != 0)
    ::munmap(start + length, tail);
  // Advice only: where huge pages are off, small ones serve.
  ::madvise(start, length, MADV_HUGEPAGE);
  AVBufferRef* ref = av_buffer_create(start, size, unmap, reinterpret_cast<void*>(length), 0);
  if (ref == nullptr) ::munmap(start, length);
  return ref;
}

}  // namespace

FramePool::~FramePool() { av_buffer_pool_uninit(&pool_); }

void FramePool::serve(AVCodecContext* codec) {
  if (codec->codec == nullptr || (codec->codec->capabilities & AV_CODEC_CAP_DR1) == 0) return;
  codec->opaque = this;
  codec->get_buffer2 = get_buffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
  // Until the library assumes it, frame threads call back only when told they may.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

int FramePool::get_buffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  auto* self = static_cast<FramePool*>(codec->opaque);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  constexpr auto special = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM;
  if (self == nullptr || codec->codec_type != AVMEDIA_TYPE_VIDEO || codec->hw_frames_ctx != nullptr ||
      desc == nullptr || (desc->flags & special) != 0)
    return avcodec_default_get_buffer2(codec, frame, flags);
  return self->fill(codec, frame);
}

int FramePool::fill(AVCodecContext* codec, AVFrame* frame) {
  std::lock_guard lock(mutex_);
  if (pool_ == nullptr || frame->format != format_ || frame->width != width_ || frame->height != height_) {
    // The layout the library's pool gives: dimensions as the decoder aligns them, widened
    // until every line starts aligned.
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(codec, &w, &h, align);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    int linesize[4] = {};
    for (bool unaligned = true; unaligned;) {
      if (int rc = av_image_fill_linesizes(linesize, format, w); rc < 0) return rc;
      w += w & ~(w - 1);
      unaligned = false;
      for (int i = 0; i < 4; ++i) unaligned = unaligned || (align[i] > 0 && linesize[i] % align[i] != 0);
    }
    ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    std::size_t sizes[4] = {};
    if (int rc = av_image_fill_plane_sizes(sizes, format, h, lines); rc < 0) return rc;

    std::size_t total = 0;
    for (int i = 0; i < 4; ++i) {
      linesize_[i] = linesize[i];
      plane_[i] = sizes[i] != 0;
      offset_[i] = total;
      if (plane_[i]) total += (sizes[i] + plane_padding + plane_align - 1) / plane_align * plane_align;
    }
    av_buffer_pool_uninit(&pool_);
    format_ = -1;
    pool_ = av_buffer_pool_init(total, allocate);
    if (pool_ == nullptr) return AVERROR(ENOMEM);
    format_ = frame->format;
    width_ = frame->width;
    height_ = frame->height;
  }

  frame->buf[0] = av_buffer_pool_get(pool_);
  if (frame->buf[0] == nullptr) return AVERROR(ENOMEM);
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    const bool used = i < 4 && plane_[i];
    frame->data[i] = used ? frame->buf[0]->data + offset_[i] : nullptr;
    frame->linesize[i] = used ? linesize_[i] : 0;
  }
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace quorvella_core::media::ffmpeg
