#pragma once
// Frame buffers for the video decoders of one reading, shared by all its decoders and their
// threads.
//
// A fresh page costs far more to fault in than to fill (tens of microseconds each on virtual
// machines), and the library's own pool fills every fresh buffer with zeros once more. Here a
// large buffer is a mapping of its own on 2 MiB bounds, marked for huge pages: a 1080p frame is
// two faults instead of some 800, and the kernel's zeros are the only fill. As with the
// library's pool, a fresh buffer holds zeros and a reused one the pixels of an earlier frame,
// so decoded frames come out the same.

#include <cstddef>
#include <mutex>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace quorvella_core::media::ffmpeg {

class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  // Buffers still held by frames stay valid: each goes when its last frame does.
  ~FramePool();

  // Makes `codec` (not yet opened) take its frames from this pool, when its decoder lets a
  // caller give the buffers. The pool must outlive the decoder, not the frames.
  void serve(AVCodecContext* codec);

 private:
  static int get_buffer(AVCodecContext* codec, AVFrame* frame, int flags);
  int fill(AVCodecContext* codec, AVFrame* frame);

  // The buffers for one format and size: every plane in one buffer, each at its offset.
  std::mutex mutex_;
  AVBufferPool* pool_ = nullptr;
  int format_ = -1;
  int width_ = 0;
  int height_ = 0;
  int linesize_[4] = {};
  std::size_t offset_[4] = {};
  bool plane_[4] = {};
};

}  // namespace quorvella_core::media::ffmpeg
