#pragma once

// Paths a test or benchmark needs: the checkout and programs built beside it. A target gets the
// ones it names in CMake (quorvella_paths), defined in a file generated for it, so that no compile
// command carries an absolute path and another checkout's ccache serves every other unit.
namespace quorvella_test::paths {
extern const char* const source_dir;
extern const char* const program;
extern const char* const fake_host;
extern const char* const heic;
extern const char* const variants_walk;
extern const char* const startup_reference;
extern const char* const video_export;
extern const char* const server;
}  // namespace quorvella_test::paths
