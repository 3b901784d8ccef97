// A folder of a test's own under the test temp folder, removed with all it
// holds when the object goes: stores and files that tests make never stay
// behind.
#ifndef RAVELIN_TESTS_SUPPORT_TEMP_DIR_H
#define RAVELIN_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace ravelin::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes `path` and, for a folder, everything in it; nothing when it does
// not exist.
void RemoveAll(const std::string& path);

}  // namespace ravelin::test

#endif
