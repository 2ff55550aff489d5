#pragma once
// HEIC and HEIF photos become JPEG through a converter program of ours ("quorvella-heic",
// beside the program), run in its own process group and killed with its children when it
// runs past its time.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::intake {

struct Converter {
  // Called as `program in.heic out.jpg`; success is exit status 0.
  std::filesystem::path program;
  std::chrono::milliseconds limit{20'000};
};

// "quorvella-heic" in the folder of the running executable, unless another was set.
Converter converter();
void set_converter(Converter c);

// The JPEG the converter makes of `bytes`, from a temporary folder that is removed whatever
// happens. A converter that can't start, fails, runs past its limit or writes nothing is the
// refusal "Couldn't read this HEIC file; export it as JPEG"; the folder and polling fail with
// the I/O error.
Result<std::vector<std::byte>> heic_to_jpeg(std::span<const std::byte> bytes, const Converter& with = converter());

}  // namespace quorvella_core::intake
