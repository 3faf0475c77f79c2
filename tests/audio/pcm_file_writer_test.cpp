// The PCM file writer's WAV and RF64 headers, checked byte by byte and by an
// independent reader (sox, where installed); the header written before the
// data is corrected when fewer frames come.
#include "platform/offline/pcm_file_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

uint64_t get64(const Bytes& b, size_t at) { return get32(b, at) | static_cast<uint64_t>(get32(b, at + 4)) << 32; }

std::string text(const Bytes& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

class PcmFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pcm_writer_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  Bytes read(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
  }

  // Writes `frames` frames of a ramp, announcing `announced`, in blocks of 100.
  std::string render(const std::string& name, uint64_t announced, uint64_t frames, uint64_t rf64Above) const {
    PcmFileWriter writer;
    std::string error = writer.open(path(name), PcmFileWriter::Format::Wav);
    if (error.empty()) error = writer.begin(announced, rf64Above);
    for (uint64_t f = 0; f < frames && error.empty(); f += 100) {
      int16_t block[200];
      for (int i = 0; i < 200; ++i) block[i] = static_cast<int16_t>((f * 2 + i) * 37);
      writer.write(block, sizeof block);
    }
    if (error.empty()) error = writer.finish();
    if (error.empty()) error = writer.commit();
    return error;
  }

  // The samples an independent reader finds in a file, as raw 16-bit stereo;
  // empty when sox is not installed.
  Bytes decodedBySox(const std::string& name) const {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) return {};
    const std::string command = "sox " + path(name) + " -t raw -e signed -b 16 -c 2 -r 44100 " + path("sox.raw");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read("sox.raw");
  }

  std::string dir;
};

TEST_F(PcmFileWriterTest, SmallFilesHaveTheCanonicalHeader) {
  ASSERT_EQ(render("plain.wav", 1000, 1000, kWavMaxDataBytes), "");
  const Bytes file = read("plain.wav");
  ASSERT_EQ(file.size(), 44u + 4000);
  EXPECT_EQ(text(file, 0), "RIFF");
  EXPECT_EQ(get32(file, 4), 36u + 4000);
  EXPECT_EQ(text(file, 8), "WAVE");
  EXPECT_EQ(text(file, 36), "data");
  EXPECT_EQ(get32(file, 40), 4000u);
  const Bytes sox = decodedBySox("plain.wav");
  if (!sox.empty()) {
    EXPECT_EQ(sox, Bytes(file.begin() + 44, file.end()));
  }
}

// Past the 32-bit sizes (here a lowered threshold) the file is RF64: its sizes
// in the ds64 chunk, the 32-bit ones all ones.
TEST_F(PcmFileWriterTest, LargeFilesAreRf64) {
  ASSERT_EQ(render("large.wav", 1000, 1000, 3999), "");
  const Bytes file = read("large.wav");
  ASSERT_EQ(file.size(), 80u + 4000);
  EXPECT_EQ(text(file, 0), "RF64");
  EXPECT_EQ(get32(file, 4), 0xFFFFFFFFu);
  EXPECT_EQ(text(file, 8), "WAVE");
  EXPECT_EQ(text(file, 12), "ds64");
  EXPECT_EQ(get32(file, 16), 28u);
  EXPECT_EQ(get64(file, 20), 72u + 4000);  // RIFF size: the file less 8 bytes
  EXPECT_EQ(get64(file, 28), 4000u);       // data
  EXPECT_EQ(get64(file, 36), 1000u);       // sample frames
  EXPECT_EQ(get32(file, 44), 0u);
  EXPECT_EQ(text(file, 48), "fmt ");
  EXPECT_EQ(text(file, 72), "data");
  EXPECT_EQ(get32(file, 76), 0xFFFFFFFFu);
  const Bytes plain = (render("plain.wav", 1000, 1000, kWavMaxDataBytes), read("plain.wav"));
  EXPECT_TRUE(std::equal(file.begin() + 80, file.end(), plain.begin() + 44));
  const Bytes sox = decodedBySox("large.wav");
  if (sox.empty()) GTEST_SKIP() << "sox is not installed: the RF64 file was not read back";
  EXPECT_EQ(sox, Bytes(file.begin() + 80, file.end()));
}

TEST_F(PcmFileWriterTest, TheHeaderFollowsTheFramesThatCame) {
  for (const uint64_t rf64Above : {kWavMaxDataBytes, uint64_t{100}}) {
    ASSERT_EQ(render("short.wav", 1000, 600, rf64Above), "");
    const Bytes file = read("short.wav");
    const size_t header = rf64Above == kWavMaxDataBytes ? 44 : 80;
    ASSERT_EQ(file.size(), header + 2400);
    EXPECT_EQ(header == 44 ? get32(file, 40) : get64(file, 28), 2400u);
    // More than announced is not kept.
    ASSERT_EQ(render("long.wav", 300, 600, rf64Above), "");
    EXPECT_EQ(read("long.wav").size(), header + 1200);
  }
  // A pipe cannot be corrected: the writer says so instead of leaving a wrong header.
  PcmFileWriter writer;
  ASSERT_EQ(writer.open("/dev/null", PcmFileWriter::Format::Wav), "");
  ASSERT_EQ(writer.begin(1000), "");
  const int16_t block[200] = {};
  writer.write(block, sizeof block);
  EXPECT_NE(writer.finish().find("ended after 100 of the 1000 frames"), std::string::npos);
}

}  // namespace
