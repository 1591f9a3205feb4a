/*
 * Checks that reading an input file gives its exact bytes or an InputError, even when the file
 * changes during the read. Each change is staged by a callback passed to read_input_file_observed,
 * which alters the file once. A rewrite in place and growth past the limit must throw, while a
 * rename over the path must still give the old content.
 */
#include "inputs/input_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "inputs/input_error.hpp"
#include "scratch_directory_test_base.hpp"

namespace tarnwick_host {
namespace {

using ::testing::HasSubstr;

class InputFileTest : public tarnwick_test::ScratchDirectoryTest {};

// Several blocks of the reader's size, so that the file can change between two of them.
const std::string kLargeText(300 * 1024, 'a');

TEST_F(InputFileTest, ReadsAFileWhole) {
  std::string path = write("f.json", kLargeText);
  // The limit equals the file's size, so this also fixes that max_bytes is inclusive.
  EXPECT_EQ(read_input_file(path, {.max_bytes = kLargeText.size(), .option = ""}), kLargeText);
}

TEST_F(InputFileTest, RefusesAFileRewrittenInPlaceDuringTheRead) {
  std::string path = write("f.json", kLargeText);
  bool rewritten = false;
  auto rewrite_once = [&] {
    // The flag keeps the change to a single one, however many times the reader calls back.
    if (rewritten) return;
    rewritten = true;
    write("f.json", std::string(100 * 1024, 'b'));  // truncated, then written anew
  };
  EXPECT_THAT(
      [&] {
        (void)read_input_file_observed(path, {.max_bytes = 1 << 20, .option = ""}, rewrite_once);
      },
      ::testing::ThrowsMessage<InputError>(HasSubstr(path + ": changed while it was read")));
}

TEST_F(InputFileTest, ReadsTheOldFileWhenANewOneIsRenamedIntoPlace) {
  std::string path = write("f.json", kLargeText);
  bool replaced = false;
  auto replace_once = [&] {
    if (replaced) return;
    replaced = true;
    // A rename gives the path a new file but leaves the one already open untouched, so the reader
    // still sees all 307,200 old bytes.
    std::filesystem::rename(write("f.json.new", "{}"), path);
  };
  EXPECT_EQ(read_input_file_observed(path, {.max_bytes = 1 << 20, .option = ""}, replace_once),
            kLargeText);
}

TEST_F(InputFileTest, RefusesAFileThatGrowsPastTheLimitDuringTheRead) {
  std::string path = write("f.json", kLargeText);
  bool grown = false;
  auto grow_once = [&] {
    if (grown) return;
    grown = true;
    // Appending doubles the file to 614,400 bytes, past the limit of 307,210, although its size at
    // the start was within it.
    std::ofstream(path, std::ios::binary | std::ios::app) << kLargeText;
  };
  EXPECT_THAT(
      [&] {
        (void)read_input_file_observed(
            path, {.max_bytes = kLargeText.size() + 10, .option = "--max-fleet-bytes"}, grow_once);
      },
      ::testing::ThrowsMessage<InputError>(HasSubstr("(--max-fleet-bytes changes it)")));
}

}  // namespace
}  // namespace tarnwick_host
