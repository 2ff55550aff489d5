// Documents read on several threads at once, also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files/pdf.hpp"
#include "tests/support/documents.hpp"

namespace {

namespace files = quorvella_core::files;
using quorvella_test::tiny_pdf;

TEST(PdfText, DocumentsReadOnSeveralThreadsAtOnceReadAlike) {
  // The reader's settings are made once for the process, by whichever thread comes first.
  const std::string pdf = tiny_pdf(
      {{{72, 700, 12, "One page read by many threads"}, {72, 680, 12, "at once, on a line of its own"}},
       {{72, 700, 12, "and a second page after it"}}});
  std::vector<std::optional<std::string>> texts(8);
  std::vector<std::thread> threads;
  for (auto& text : texts) {
    threads.emplace_back([&pdf, &text] {
      for (int i = 0; i < 5; ++i) {
        auto read = files::pdf_text(pdf);
        text = read ? read.value().text : read.error().to_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : texts) {
    EXPECT_EQ(text, "One page read by many threads\nat once, on a line of its own\n\fand a second page after it\n");
  }
}

}  // namespace
