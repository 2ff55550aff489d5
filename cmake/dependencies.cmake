# Every outside library is found here, once.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
if(QUORVELLA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORVELLA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the reference C sources Debian ships with its Rust crate.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(POP_BACK _blake3_dirs BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 sources not found; install librust-blake3-dev")
endif()

# Pictures (libvips) and video (FFmpeg's libraries).
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp>=8.14)
# The font map libvips draws text with (it comes with libvips-dev).
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)

# Documents: PDF text (poppler's text layer, whose headers come with libpoppler-private-dev), ZIP
# members (libzip), XML (pugixml's trees; libxml2's parser for Word, which tells an empty element
# from a start and end tag) and xls (freexl); cairo only for the tests' and benchmarks' PDF
# fixtures.
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler)
if(NOT EXISTS "${POPPLER_INCLUDEDIR}/poppler/TextOutputDev.h")
  message(FATAL_ERROR "poppler's text layer headers not found; install libpoppler-private-dev")
endif()
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
# zlib: the page's packed assets, and the fixtures.
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
if(QUORVELLA_TESTS OR QUORVELLA_BENCH)
  pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
endif()
# The window, web view, menus, dialogs and notifications (GTK 3, WebKitGTK 4.1).
pkg_check_modules(SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# A program with the window names the shell's libraries first. The dynamic loader looks every
# symbol up along the libraries in breadth-first order of what names them; the web view's
# libraries make most of the look-ups, and with the media libraries named first each walked past
# the hundred-odd codec and picture libraries those bring (about 40 ms of every start).
function(quorvella_shell_first target)
  target_link_options(${target} PRIVATE ${SHELL_LINK_LIBRARIES})
endfunction()
# HTTP: libcurl for the client, cpp-httplib for the test fakes and the browser sign-in's loopback
# listener.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Self-update: minisign's Ed25519 and BLAKE2b-512 (libsodium), the version archives (libarchive).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
