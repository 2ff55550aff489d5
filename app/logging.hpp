#pragma once
// Logging of the program: a queued logger over standard output and a daily file, GLib's lines
// routed in, and the panic report.

#include <source_location>
#include <string_view>

namespace quorvella_app {

// Sets up the sinks ("quorvella.YYYY-MM-DD.log" in `platform::logs_folder()`, 14 files kept), the
// filter from QUORVELLA_LOG and the panic report. Log calls only queue their line; one writer thread writes.
void start_logging();

// Flushes every queued line and lets the writer thread go; later lines are written directly.
// The exit handling calls it last.
void end_logging();

// Reports a fatal fault of the program itself (error line, "last-panic.txt") and ends the process.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace quorvella_app
