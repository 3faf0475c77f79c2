// libFuzzer target: a MIDI file from outside goes through the song tool's reader,
// and a file it accepts through the import (tempo map, clock timing, bridging) and
// the encoder. Any out-of-bounds read, leak or undefined behaviour is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "midi_file.h"
#include "midi_import.h"
#include "song/song_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exact size: a read past the end is caught
  MidiFile midi;
  if (!readMidiFile(bytes.data(), bytes.size(), midi).empty()) return 0;
  SongData song;
  ImportReport report;
  if (!importMidi(midi, ImportOptions{}, song, report).empty()) return 0;
  std::vector<uint8_t> image;
  if (encodeSongImage(song, image).empty() && !validateSongImage(image.data(), image.size()).empty())
    __builtin_trap();  // the encoder wrote an image the validator refuses
  return 0;
}
