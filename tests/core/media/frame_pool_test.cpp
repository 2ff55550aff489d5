#include "core/media/frame_pool.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_core::media::ffmpeg::FramePool;

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  ASSERT_EQ(quorvella_test::run(args).status, 0) << "ffmpeg failed";
}

// Every frame of the file's first track in the order decoded, each its planes packed tight;
// the decoder takes its buffers from `pool` when one is given.
std::vector<std::string> decode_all(const fs::path& path, FramePool* pool) {
  std::vector<std::string> frames;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return frames;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closing(format,
                                                                       [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(format, nullptr) < 0) return frames;
  const AVStream* st = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> freeing(c, [](AVCodecContext* p) { avcodec_free_context(&p); });
  avcodec_parameters_to_context(c, st->codecpar);
  c->thread_count = 4;
  if (pool != nullptr) {
    pool->serve(c);
    // A pool that didn't take the decoder would compare the library with itself: no frames.
    if (c->opaque != pool) return frames;
  }
  if (avcodec_open2(c, codec, nullptr) < 0) return frames;

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(c, frame) == 0) {
      const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
      std::string bytes(static_cast<std::size_t>(size), '\0');
      av_image_copy_to_buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), size, frame->data, frame->linesize,
                              static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
      frames.push_back(fmt::format("{}x{} ", frame->width, frame->height) + bytes);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 0) avcodec_send_packet(c, packet);
    av_packet_unref(packet);
    receive();
  }
  avcodec_send_packet(c, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  return frames;
}

// Frames from the pool are the library's own frames, byte for byte: large frames on huge
// pages, small ones, a size that changes within the stream, and buffers handed back and
// taken again by two decoders sharing one pool from two threads at once.
TEST(FramePool, GivesTheFramesTheLibraryGives) {
  quorvella_test::TempDir dir;
  auto clip = [&](const std::string& name, const std::string& size, const std::string& codec) {
    auto path = dir / name;
    ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s={}:r=25:d=1.2", size), "-c:v", codec, "-preset", "veryfast", "-bf", "3", "-g", "12",
            "-pix_fmt", "yuv420p", path.string()});
    return path;
  };
  const fs::path large = clip("large.mp4", "1280x720", "libx264");
  const fs::path small = clip("small.mp4", "96x64", "libx264");
  const fs::path other = clip("other.mkv", "176x144", "mpeg4");
  // Two sizes one after the other in one raw stream: the pool lays its buffers out anew.
  const fs::path first = clip("first.h264", "64x48", "libx264"), second = clip("second.h264", "80x96", "libx264");
  const fs::path changing = dir / "changing.h264";
  quorvella_test::write_file(changing, quorvella_test::read_file(first) + quorvella_test::read_file(second));
  ASSERT_NE(quorvella_test::read_file(first).size(), 0u);

  struct Case {
    fs::path path;
    std::size_t frames;
  };
  for (const auto& [path, frames] : {Case{large, 30}, Case{small, 30}, Case{other, 30}, Case{changing, 60}}) {
    const std::vector<std::string> want = decode_all(path, nullptr);
    ASSERT_EQ(want.size(), frames) << path;

    FramePool pool;
    std::vector<std::string> got[2];
    std::thread other_decoder([&] { got[1] = decode_all(path, &pool); });
    got[0] = decode_all(path, &pool);
    other_decoder.join();
    for (const auto& decoded : got) {
      ASSERT_EQ(decoded.size(), want.size()) << path;
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(decoded[i] == want[i]) << path << " frame " << i;
    }
  }
}

}  // namespace
