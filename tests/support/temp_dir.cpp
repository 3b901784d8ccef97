/*
 * Makes a folder under gtest's temp folder with mkdtemp and deletes it with its contents, deepest
 * entries first. When the making fails, path_ stays empty and the destructor has nothing to
 * remove.
 */
#include "support/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace ravelin::test {

TempDir::TempDir() {
  std::string templ = testing::TempDir() + "ravelin-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveAll(path_);
}

void RemoveAll(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        return std::remove(p) == 0 ? 0 : 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace ravelin::test
