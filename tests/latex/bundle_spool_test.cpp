// A bundle taken in piece by piece: the same reading rules as a whole body, long strings
// checked as JSON text, and the files' data decoded from the spool as base64_decode would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "latex/bundle_spool.hpp"
#include "platform/crypto.hpp"
#include "support/temp_home.hpp"

namespace zelto::latex {
namespace {

// The body fed in pieces of `step` bytes.
std::optional<Bundle> spooled(BundleSpool& spool, std::string_view body, std::size_t step) {
  // Stops at the first refused piece; finish() is reached only when every piece was accepted.
  // substr shortens the last piece to what is left.
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (!spool.feed(body.substr(at, step))) return std::nullopt;
  }
  return spool.finish();
}

// Both arguments are pasted in as raw JSON text without escaping, so a caller can place an escape
// or a broken byte inside the string. The pad key is one the reader ignores, and it puts another
// string after the data.
std::string bundle_with(const std::string& main, const std::string& data) {
  return R"({"main":")" + main + R"(","engine":"x","files":[{"data":")" + data + R"(","path":"a"}],"pad":")" +
         std::string(600, 'p') + R"("})";
}

class Spooled : public ::testing::Test {
 protected:
  // Runs before the test body creates a spool, so temporary files that follow TMPDIR land in this
  // test's own directory.
  Spooled() { home.set_env("TMPDIR", home.root().string()); }
  // What the spool decodes `file`'s data to.
  std::string decoded(const BundleSpool& spool, const BundleFile& file) {
    const std::string path = (home.root() / "out").string();
    // Truncating matters when a test decodes several times: a shorter result must not keep the
    // tail of the one before.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(spool.holds(file.data));
    // A true result means an error. Data that is not valid base64 must not report one; it just
    // leaves the file empty.
    EXPECT_FALSE(spool.write_decoded(file.data, fd));
    ::close(fd);
    return testing::read_text(path);
  }
  testing::TempHome home;
};

TEST_F(Spooled, reads_as_a_whole_body_reads_whatever_the_pieces) {
  // 5000 bytes encode to 6668 characters, so the cut at 3000 bytes in the last case falls inside
  // this string.
  const std::string big = crypto::base64(std::string(5000, 'z'));
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  };
  // The faults follow the long base64 text, so they are met late in a string that is already being
  // taken in. The text must still be checked as JSON, and a repeated key must be noticed with a
  // long string between its two uses.
  const std::vector<Case> cases = {
      {"long_data", bundle_with("a", big), true},
      {"long_main", bundle_with(std::string(700, 'm'), big), true},
      {"short_everything", R"({"main":"a","engine":"x","files":[{"path":"a","data":"aGk="}]})", true},
      {"long_string_of_an_ignored_key", R"({"x":")" + std::string(1000, 'q') + R"(","main":"a","engine":"","files":[]})", true},
      {"escapes_in_a_long_string", bundle_with("a", big + "\\/\\u00e9\\ud83d\\ude00\\n"), true},
      {"utf8_in_a_long_string", bundle_with("a", big + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), true},
      {"bad_escape_in_a_long_string", bundle_with("a", big + "\\q"), false},
      {"lone_surrogate_in_a_long_string", bundle_with("a", big + "\\ud800x"), false},
      {"lone_low_surrogate_in_a_long_string", bundle_with("a", big + "\\udc00"), false},
      {"invalid_utf8_in_a_long_string", bundle_with("a", big + "\xff"), false},
      {"overlong_utf8_in_a_long_string", bundle_with("a", big + "\xe0\x80\xaf"), false},
      {"control_byte_in_a_long_string", bundle_with("a", big + "\n"), false},
      {"short_invalid_string", "{\"main\":\"\xff\",\"engine\":\"x\",\"files\":[]}", false},
      {"main_twice_around_a_long_string", R"({"main":"a","engine":"x","files":[{"path":"a","data":")" + big +
                                              R"("}],"main":"b"})", false},
      {"cut_inside_a_long_string", bundle_with("a", big).substr(0, 3000), false},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split each escape and each multi-byte character across calls, while 1 <<
    // 20 is larger than any body here and feeds it whole. The verdict must not depend on the size,
    // and read_bundle must agree with it.
    for (std::size_t step : {1u, 7u, 4096u, 1u << 20}) {
      BundleSpool spool;
      auto bundle = spooled(spool, c.body, step);
      EXPECT_EQ(bundle.has_value(), c.readable) << c.name << " in pieces of " << step;
      EXPECT_EQ(read_bundle(c.body).has_value(), c.readable) << c.name << " whole";
    }
  }
}

TEST_F(Spooled, gives_back_the_long_texts_and_decodes_the_data_in_pieces) {
  const std::string bytes(100'000, '\x7f');
  BundleSpool spool;
  // The data start at byte 742 of this body, so each 1000-byte boundary inside them cuts a base64
  // group of four in half. The decoder has to carry the rest over to the next piece.
  auto bundle = spooled(spool, bundle_with(std::string(700, 'm'), crypto::base64(bytes)), 1000);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->main, std::string(700, 'm'));
  EXPECT_EQ(bundle->files.at(0).path, "a");
  EXPECT_EQ(decoded(spool, bundle->files[0]), bytes);
}

TEST_F(Spooled, data_that_is_not_canonical_base64_decodes_to_an_empty_file) {
  // 1001 bytes: one "=" of padding; the three 0xff bytes are "////".
  const std::string good = crypto::base64(std::string(997, 'k') + "\xff\xff\xff" + "a");
  // JSON allows "/" to be written with a backslash, so the decoder must undo escapes before it
  // looks at the base64 alphabet.
  std::string escaped = good;
  escaped.replace(escaped.find('/'), 1, "\\/");  // an escaped "/" is a "/"
  // The good text ends in "2E=". The last letter before the padding carries two unused bits, which
  // are zero in "E" (000100) but not in "B" (000001), so that swap makes the text non-canonical.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {escaped, true},
      {good.substr(0, good.size() - 1), false},                   // padding missing
      {good.substr(0, 400) + "\\n" + good.substr(400), false},  // a line break
      {good + "AAAA", false},                                     // after the padding
      {std::string(good).replace(10, 1, "-"), false},             // the URL-safe alphabet
      {std::string(good).replace(good.size() - 2, 1, "B"), false},  // spare bits set
  };
  for (const auto& [data, canonical] : cases) {
    BundleSpool spool;
    auto bundle = spooled(spool, bundle_with("a", data), 333);
    // Reading succeeds even for the bad data: base64 is judged when decoding, not as part of the
    // JSON.
    ASSERT_TRUE(bundle) << data;
    const auto whole = crypto::base64_decode(good);
    // The escaped text is expected to give the same bytes as the plain one, so the good text
    // serves as reference for both.
    EXPECT_EQ(decoded(spool, bundle->files[0]), canonical ? *whole : "") << data.substr(0, 60);
  }
}

}  // namespace
}  // namespace zelto::latex
