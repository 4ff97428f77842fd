// Redaction and log tails: the two helpers every diagnostics text passes through.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/diagnostics.h"

namespace {

TEST(DiagnosticsRedaction, ReplacesEveryFormOfEachNonEmptySecret) {
  struct Case {
    const char* text;
    const char* secret;
    const char* password;
    const char* expected;
  };
  const Case cases[] = {
      {"a=s3cret b=s3cret", "s3cret", "", "a=***redacted*** b=***redacted***"},
      {"pw=hunter2 key=k", "k3y", "hunter2", "pw=***redacted*** key=k"},
      // Empty values redact nothing.
      {"nothing here", "", "", "nothing here"},
      // Inside JSON the quote reads escaped, and escaped twice inside a bundle file's content.
      {R"({"x":"a\"b"})", "a\"b", "", R"({"x":"***redacted***"})"},
      {R"("a\\\"b")", "a\"b", "", R"("***redacted***")"},
      // A replacement never creates a new match.
      {"redactedredacted", "redacted", "", "***redacted******redacted***"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(diagnostics::redactSecrets(c.text, c.secret, c.password), c.expected) << c.text;
}

TEST(DiagnosticsTail, CutsAtTheFirstWholeLine) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* expected;
  };
  const Case cases[] = {
      {"one\ntwo\n", 100, "one\ntwo\n"},    // short texts stay whole
      {"one\ntwo\n", 4, "two\n"},           // the tail starts right at a line start
      {"one\ntwo\nthree\n", 8, "three\n"},  // a partial first line is dropped
      {"averylongline", 4, ""},             // no line start inside the tail
      {"", 4, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostics::tailAtLineStart(c.text, c.max), c.expected) << c.text;
}

}  // namespace
