// Prints what the project's MIDI reader makes of a file, one event a line, for the
// comparison with an independent reader (songtool_test.py):
//   TRACK TICK note_on|note_off|control_change|... CHANNEL DATA1 [DATA2]
//   TRACK TICK meta TYPE HEXDATA / sysex HEXDATA / end_of_track
// Exit 2 with a one-line message when the reader refuses the file.
#include <cstdio>
#include <vector>

#include "file_io.h"
#include "midi_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<uint8_t> bytes;
  MidiFile midi;
  std::string error = readWholeFile(argv[1], bytes);
  if (error.empty()) error = readMidiFile(bytes.data(), bytes.size(), midi);
  if (!error.empty()) {
    std::fprintf(stderr, "midi_dump: %s\n", error.c_str());
    return 2;
  }
  std::printf("format %u division %u tracks %zu\n", midi.format, midi.ticksPerQuarter, midi.tracks.size());
  static const char* const kinds[] = {"note_off", "note_on", "polytouch", "control_change",
                                      "program_change", "aftertouch", "pitchwheel"};
  for (std::size_t t = 0; t < midi.tracks.size(); ++t) {
    for (const MidiEvent& e : midi.tracks[t].events) {
      std::printf("%zu %llu ", t, static_cast<unsigned long long>(e.tick));
      if (e.status == 0xFF || e.status == 0xF0 || e.status == 0xF7) {
        if (e.status == 0xFF)
          std::printf("meta %u ", e.metaType);
        else
          std::printf("sysex ");
        for (const uint8_t b : e.data) std::printf("%02x", b);
        std::printf("\n");
      } else {
        const int kind = (e.status >> 4) - 8;
        if (kind == 4 || kind == 5)
          std::printf("%s %u %u\n", kinds[kind], e.status & 15, e.data1);
        else
          std::printf("%s %u %u %u\n", kinds[kind], e.status & 15, e.data1, e.data2);
      }
    }
    std::printf("%zu %llu end_of_track\n", t, static_cast<unsigned long long>(midi.tracks[t].endTick));
  }
  return 0;
}
