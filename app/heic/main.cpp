// quorvella-heic IN OUT: decodes a HEIC or HEIF photo (libvips through libheif) and writes it as
// a JPEG. Exit status 0 on success, 1 when it can't be read or written, 2 for wrong arguments.
// The program starts it with a time limit and kills it past that.

#include <cstdio>

#include <vips/vips8>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorvella-heic IN.heic OUT.jpg\n");
    return 2;
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  try {
    auto picture = vips::VImage::new_from_file(
        argv[1], vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true));
    // JPEG has no alpha; the photo's colours stay as they are, with its profile kept.
    if (picture.has_alpha()) picture = picture.flatten();
    picture.jpegsave(argv[2], vips::VImage::option()->set("Q", 90));
  } catch (const vips::VError& e) {
    std::fprintf(stderr, "quorvella-heic: %s\n", e.what());
    return 1;
  }
  vips_shutdown();
  return 0;
}
