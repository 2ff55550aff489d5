# Compiler launcher, warnings and sanitizers shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these sloppiness settings to be cached at all. Paths are hashed
  # relative to the checkout, so a fresh clone elsewhere (CI, a second work tree) hits the cache.
  set(_ccache ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      # A miss is keyed by the headers the compiler lists (Ninja asks every unit for them) rather
      # than by a preprocessor run of its own: a cold build spent a twentieth of its time there.
      CCACHE_DEPEND=true
      # The sanitizer, ThreadSanitizer and release trees together outgrow ccache's 5 GB default,
      # which would evict one build's objects while the next compiles.
      CCACHE_MAXSIZE=40G
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()
# A precompiled header without the times of the files it was made from: a fresh clone writes
# CMake's header anew, and with its time inside, every unit using the header missed the cache.
list(APPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -fno-pch-timestamp)
# Debug information names sources relative to the checkout, so two checkouts compile identical
# objects and precompiled headers, and a unit built in one hits the cache in the other.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)

# The fastest linker Debian has that is installed: the sanitizer builds' test binaries are over
# a gigabyte of debug information, which GNU ld links several times slower.
find_program(QUORVELLA_MOLD mold)
find_program(QUORVELLA_LLD NAMES ld.lld-16 ld.lld)
if(QUORVELLA_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(QUORVELLA_LLD)
  add_link_options(--ld-path=${QUORVELLA_LLD})
endif()

add_library(quorvella_options INTERFACE)
target_compile_options(quorvella_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<BOOL:${QUORVELLA_WERROR}>:-Werror>)
target_include_directories(quorvella_options INTERFACE ${PROJECT_SOURCE_DIR})
# Heavy Boost headers are compiled once in deps/; every user links the compiled parts.
target_compile_definitions(quorvella_options INTERFACE
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION
  # Clang 16 takes ssl_stream's constrained friend async_teardown and its definition for two
  # overloads, so every WebSocket over TLS fails to compile as ambiguous: Beast's handlers go
  # unconstrained (Asio's own keep their concepts).
  BOOST_BEAST_ASYNC_TPARAM1=typename)

if(QUORVELLA_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # No fake stacks for frames that have returned: Clang sets one up in every function with a local
  # whose address is taken, a twentieth of each compile and more of the suites' time, for a check
  # g++ left off (coroutine frames live on the heap, which is checked).
  add_compile_options(${_san} -fsanitize-address-use-after-return=never)
  add_link_options(${_san})
  # Programs linked at a fixed address: a position-independent one relocates eleven million
  # pointers of the undefined-behaviour checks' data at every start, twice the cost of a test
  # that does little, and the suites start a process per test.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(QUORVELLA_TSAN)
  if(QUORVELLA_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be built together")
  endif()
  set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_tsan})
  add_link_options(${_tsan})
endif()
