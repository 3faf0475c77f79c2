// Whole-file reads: every byte of files around the limit and across the reader's
// 64 KiB chunks, and the reasons for files that cannot be read.
#include "base/file_contents.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class FileContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file_contents_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string write(const std::vector<uint8_t>& bytes) const {
    const std::string path = dir + "/input.bin";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return path;
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    std::fclose(file);
    return path;
  }

  std::string dir;
};

std::vector<uint8_t> pattern(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  return bytes;
}

TEST_F(FileContentsTest, WholeFilesUpToTheLimitAndNothingAbove) {
  constexpr std::size_t kChunk = 1 << 16;
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  const Case cases[] = {
      // Read whole: empty, small, at the limit, across chunks.
      {0, 0}, {0, 10}, {1, 1}, {10, 10}, {kChunk, kChunk}, {kChunk + 1, kChunk + 1},
      {3 * kChunk + 5, 3 * kChunk + 5}, {3 * kChunk + 5, 1 << 26},
      // One byte or more above the limit, within the first chunk and in a later one.
      {1, 0}, {11, 10}, {kChunk, kChunk - 1}, {kChunk + 1, kChunk}, {3 * kChunk + 5, 2 * kChunk + 7},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = pattern(c.size);
    const FileContents file = readFileContents(write(bytes), c.limit);
    if (c.size <= c.limit) {
      EXPECT_EQ(file.fault, FileContents::Fault::none) << c.size << " " << c.limit;
      EXPECT_TRUE(file.bytes == bytes) << c.size << " " << c.limit;
    } else {
      EXPECT_EQ(file.fault, FileContents::Fault::tooLarge) << c.size << " " << c.limit;
      EXPECT_TRUE(file.bytes.empty()) << c.size << " " << c.limit;
    }
  }
}

TEST_F(FileContentsTest, MissingFilesAndDirectoriesGiveTheirReason) {
  const FileContents missing = readFileContents(dir + "/missing.bin", 100);
  EXPECT_EQ(missing.fault, FileContents::Fault::cannotOpen);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_TRUE(missing.bytes.empty());

  // A directory opens for reading on Linux; its first read fails.
  const FileContents directory = readFileContents(dir, 100);
  EXPECT_EQ(directory.fault, FileContents::Fault::cannotRead);
  EXPECT_EQ(directory.error, EISDIR);
  EXPECT_TRUE(directory.bytes.empty());
}

}  // namespace
