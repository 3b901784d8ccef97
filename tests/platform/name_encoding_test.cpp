// Object names as file names of the user's folder: injective, and never
// outside it.
#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/name_encoding.h"
#include "platform/object_store.h"
#include "support/case_at.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

struct NameCase {
  CaseAt at;
  // A std::string built with an explicit length where needed, so that a NUL byte can be part of a
  // name.
  std::string name;
  bool ok;
  // Left null for refused names and for the long ones, where only the length limit matters.
  const char* encoded;  // null: not checked
};

TEST(NameEncoding, MapsEveryByteStringInjectivelyIntoTheFolder) {
  // Only a leading dot is escaped, so ".." becomes "%2E.". An escaped byte takes three characters:
  // 85 slashes give 255 and still fit, 86 give 258 and are refused, although the name itself is
  // short.
  const NameCase cases[] = {
      {CASE_AT, "DebugOutput", true, "DebugOutput"},
      {CASE_AT, "a.b-c_d", true, "a.b-c_d"},
      {CASE_AT, ".", true, "%2E"},
      {CASE_AT, "..", true, "%2E."},
      {CASE_AT, "a/b", true, "a%2Fb"},
      {CASE_AT, "a\\b", true, "a%5Cb"},
      {CASE_AT, "with space", true, "with%20space"},
      {CASE_AT, "100%", true, "100%25"},
      {CASE_AT, "\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
      {CASE_AT, std::string("nul\0byte", 8), true, "nul%00byte"},
      {CASE_AT, "", false, nullptr},
      {CASE_AT, std::string(255, 'x'), true, nullptr},
      {CASE_AT, std::string(256, 'x'), false, nullptr},
      {CASE_AT, std::string(86, '/'), false, nullptr},
      {CASE_AT, std::string(85, '/'), true, nullptr},
  };
  for (const auto& c : cases) {
    CASE_TRACE(c);
    std::string enc, back;
    ASSERT_EQ(EncodeName(c.name, &enc), c.ok);
    if (!c.ok) continue;
    if (c.encoded) {
      EXPECT_EQ(enc, c.encoded);
    }
    EXPECT_EQ(enc.find('/'), std::string::npos);
    // Rules out "." and ".." as file names. Reading enc[0] is fine because the empty name was
    // refused above.
    EXPECT_NE(enc[0], '.');
    EXPECT_LE(enc.size(), kMaxEncodedName);
    ASSERT_TRUE(DecodeName(enc, &back));
    EXPECT_EQ(back, c.name);
  }
}

// The length a refused name would take is told too, for the message.
TEST(NameEncoding, EncodedLengthIsTheFileNamesAlsoPastTheBound) {
  // The count is per byte, not per character: each e acute is two bytes and so six characters,
  // which with the plain t makes 13.
  const struct {
    const char* file;
    int line;
    std::string name;
    std::size_t length;
  } cases[] = {
      {__FILE__, __LINE__, "", 0},
      {__FILE__, __LINE__, "DebugOutput", 11},
      {__FILE__, __LINE__, ".", 3},
      {__FILE__, __LINE__, "a.", 2},
      {__FILE__, __LINE__, "\xc3\xa9t\xc3\xa9", 13},
      {__FILE__, __LINE__, std::string(85, '/'), 255},
      {__FILE__, __LINE__, std::string(86, '/'), 258},
      {__FILE__, __LINE__, std::string(300, 'x'), 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ":" << c.line);
    EXPECT_EQ(EncodedLength(c.name), c.length);
    std::string enc;
    // Only an accepted name has an encoded form to measure; for the others the table is the sole
    // check.
    if (EncodeName(c.name, &enc)) {
      EXPECT_EQ(enc.size(), c.length);
    }
  }
}

// The percent sign must itself be escaped: "a%2Fb" turns into "a%252Fb", while "a/b" takes
// "a%2Fb".
TEST(NameEncoding, DistinctNamesNeverShareAFile) {
  // Names that a careless escape would fold together.
  const std::string names[] = {"a%2Fb", "a/b", "a%b", "a.", "a%2E", ".a", "%2Ea", "A", "a"};
  // insert reports false in second when the encoded name is already there, which exposes a
  // collision between any two names.
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string enc;
    ASSERT_TRUE(EncodeName(n, &enc));
    EXPECT_TRUE(seen.insert(enc).second) << n << " -> " << enc;
  }
  // Decoding accepts only what encoding can produce, so that no two file names stand for the same
  // object. Non-hex digits and a cut-off escape are refused as well.
  std::string out;
  EXPECT_FALSE(DecodeName("%2x", &out));
  EXPECT_FALSE(DecodeName("%41", &out)) << "non-canonical escape of a plain byte";
  EXPECT_FALSE(DecodeName("%4", &out));
}

TEST(NameEncoding, HostileNamesStayInsideTheFolder) {
  for (std::string name : {"../escape", "/etc/passwd", "..", "a/../../b"}) {
    // The suffix is meant to keep the object apart from those of other tests.
    name += "-" + UniqueName("hostile");
    Error err;
    Object* o = Region(name, nullptr, &err);
    ASSERT_NE(o, nullptr) << ErrorName(err);
    EXPECT_TRUE(FileExists(name));
    struct stat st;
    // Joins the raw name to the folder, as an unencoded path would be; "../escape" would then land
    // in /dev. lstat does not follow links, so even a dangling link there would be noticed.
    EXPECT_NE(::lstat(("/dev/shm/" + name).c_str(), &st), 0);
  }
}
}  // namespace
}  // namespace ravelin::platform
