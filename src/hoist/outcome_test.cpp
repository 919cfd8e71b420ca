/*
 * Pins the exact text a client receives for each outcome kind and each failure kind. A table pairs
 * outcomes, built by their factory functions, with the expected JSON, and one loop encodes and
 * compares them as strings, so key order counts as well as values.
 */
#include "hoist/internal/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hoist::internal {
namespace {

using F = Outcome::Failure;

// Each outcome's answer as the client reads it; a failure's cause (here a server path) is in none of them.
TEST(Outcome, EncodesTheProtocolsAnswerAndNeverTheCause) {
  // Shared by the five Failed rows; its /srv prefix is what the search in the loop looks for.
  const std::string cause = "open /srv/store/.a.bin: Is a directory";
  struct Case {
    const char* what;
    Outcome outcome;
    std::string answer;
  };
  // A missing data key differs from an empty one: a refusal without details has no key, Done has
  // "". The chunk number travels as a string, so Awaiting(3) gives "3".
  const std::vector<Case> cases = {
      {"chunk 3 missing", Outcome::Awaiting(3), R"({"data":"3","mesg":"awaiting next chunk","code":100})"},
      {"awaiting the digest", Outcome::Awaiting(0),
       R"({"data":"0","mesg":"awaiting next chunk","code":100})"},
      {"done", Outcome::Done(), R"({"data":"","mesg":"file uploaded successfully","code":200})"},
      {"refused", Outcome::Refused(413, "file too large"), R"({"mesg":"file too large","code":413})"},
      {"refused with details", Outcome::Refused(400, "not a valid integer", {{"key", "cnt"}}),
       R"({"data":{"key":"cnt"},"mesg":"not a valid integer","code":400})"},
      {"rate control", Outcome::Refused(429, "rate control: too many requests"),
       R"({"mesg":"rate control: too many requests","code":429})"},
      {"merge failed", Outcome::Failed(F::Merge, cause),
       R"({"data":"merge failed","mesg":"internal server error","code":500})"},
      {"content not kept", Outcome::Failed(F::Receive, cause),
       R"({"data":"","mesg":"internal server error","code":500})"},
      {"unreadable body", Outcome::Failed(F::Malformed, cause, "multipart: NextPart: EOF"),
       R"({"mesg":"multipart: NextPart: EOF","code":500})"},
      {"body stopped", Outcome::Failed(F::Stopped, cause), R"({"mesg":"upload stopped","code":500})"},
      {"anything else", Outcome::Failed(F::Internal, cause),
       R"({"mesg":"internal server error","code":500})"},
      {"stopping", Outcome::Unavailable(), R"({"data":"the service is stopping","mesg":"","code":503})"},
      {"timed out", Outcome::TimedOut(), R"({"data":"file processing timeout","mesg":"","code":504})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same two checks.
    SCOPED_TRACE(c.what);
    const std::string got = Encode(c.outcome).Encode();
    // The encoded answer ends in a newline, which the table leaves out.
    EXPECT_EQ(got, c.answer + "\n");
    // Still fails if a path is copied into a row's expected text.
    EXPECT_EQ(got.find("/srv"), std::string::npos);
  }
}

}  // namespace
}  // namespace hoist::internal
