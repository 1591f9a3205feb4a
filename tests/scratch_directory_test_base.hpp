// A GoogleTest fixture base for tests that read files: each test gets a fresh directory under
// /tmp, removed with everything in it when the test ends.
//
//   class InputFileTest : public tarnwick_test::ScratchDirectoryTest {};
//   TEST_F(InputFileTest, ReadsAFile) {
//     std::string path = write("fleet.json", "{}");  // dir_ + "/fleet.json"
//   }
//
// Thread-safety: one test's own; `write` runs on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick_test {

class ScratchDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes `text` to a file `name` in the directory, replacing any earlier one; returns its path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  std::string dir_;
};

}  // namespace tarnwick_test
