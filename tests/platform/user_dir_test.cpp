// The user's folder of named objects: owner-only files, and no use of a
// folder or file that is not the user's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/failure.h"
#include "platform/object_store.h"
#include "platform/user_dir.h"
#include "ravelin/ravelin.h"
#include "support/named_objects.h"
#include "support/test_support.h"

namespace ravelin::platform {
namespace {

using namespace ravelin::test;

TEST(Namespace, ObjectsAreOwnerOnlyAndForeignOrLinkedFilesAreRefused) {
  const std::string name = UniqueName("perm");
  ASSERT_NE(Region(name), nullptr);
  struct stat st;
  ASSERT_EQ(::stat(FilePath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(NamespacePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A symlink planted where an object would go is never followed.
  const std::string linked = UniqueName("link");
  const std::string target = "/tmp/" + UniqueName("target");
  {
    int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(::symlink(target.c_str(), FilePath(linked).c_str()), 0);
  Error err = Error::kNone;
  EXPECT_EQ(Region(linked, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kAccess);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the link's target was touched";
  ::unlink(FilePath(linked).c_str());
  ::unlink(target.c_str());

  // A file with loose permissions (or, for root, of another owner) is
  // refused too.
  const std::string loose = UniqueName("loose");
  {
    int fd = ::open(FilePath(loose).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0666);
    ::close(fd);
  }
  EXPECT_EQ(Region(loose, nullptr, &err), nullptr);
  EXPECT_EQ(err, Error::kAccess);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(FilePath(loose).c_str(), 0600), 0);
    ASSERT_EQ(::chown(FilePath(loose).c_str(), 65534, 65534), 0);
    EXPECT_EQ(Region(loose, nullptr, &err), nullptr);
    EXPECT_EQ(err, Error::kAccess);
  }
  ::unlink(FilePath(loose).c_str());
}

TEST(Namespace, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // A folder planted under the name of user 65534's namespace, owned by
  // somebody else: that user's process must refuse it, not use it.
  const std::string folder = "/dev/shm/ravelin-65534";
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0) GTEST_SKIP() << "user 65534 has a live namespace";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ::chmod(folder.c_str(), 0777);
  int rc = RunChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    Error err = Error::kNone;
    Object* o = Region(UniqueName("victim"), nullptr, &err);
    if (o != nullptr || err != Error::kAccess) return 1;
    // The refusal names who made the folder.
    long owner = -1;
    if (LastFailure(&owner) != Error::kAccess || owner != 0) return 2;
    const char* why = ravelin::ChannelFailureText();
    if (why == nullptr || std::strstr(why, "belongs to user root (uid 0)") == nullptr) return 3;
    return 0;
  });
  ::rmdir(folder.c_str());
  EXPECT_EQ(rc, 0);
}
}  // namespace
}  // namespace ravelin::platform
