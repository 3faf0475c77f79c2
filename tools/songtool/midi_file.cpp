/*
 * Parses and writes Standard MIDI Files as MidiFile values. readMidiFile checks the MThd header,
 * then walks the chunks and hands each MTrk body to readTrack. readTrack decodes events through a
 * bounds-checked Reader into absolute ticks and tracks running status. writeMidiFile turns
 * absolute ticks back into delta times and closes each track with an end-of-track event.
 */
#include "midi_file.h"

#include <algorithm>

namespace {

// Returns two uppercase hex digits of the low byte: 244 gives "0xF4".
std::string hex(unsigned value) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[(value >> 4) & 15] + digits[value & 15];
}

// Reads inside [pos, end) of one buffer; every read checks what is left.
class Reader {
 public:
  Reader(const uint8_t* bytes, std::size_t begin, std::size_t end) : bytes(bytes), pos(begin), end(end) {}

  bool byte(uint8_t& value) {
    if (pos >= end) return false;
    value = bytes[pos++];
    return true;
  }
  // A variable-length quantity: at most four bytes, seven bits each.
  bool quantity(uint32_t& value, std::string& error) {
    value = 0;
    // Reading 0x81 0x00 gives 128. Running out of bytes returns false with error left empty, which
    // readTrack reports as a cut event; a fourth byte with its top bit set fills error instead.
    for (int i = 0; i < 4; ++i) {
      uint8_t b;
      if (!byte(b)) return false;
      value = value << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) return true;
    }
    error = "variable-length number longer than four bytes at offset " + std::to_string(pos - 1);
    return false;
  }
  bool skip(std::size_t count, std::vector<uint8_t>* keep) {
    // The comparison is written as count > end - pos so that a large count cannot make pos + count
    // wrap around.
    if (count > end - pos) return false;
    if (keep != nullptr) keep->assign(bytes + pos, bytes + pos + count);
    pos += count;
    return true;
  }
  std::size_t offset() const { return pos; }
  bool atEnd() const { return pos >= end; }

 private:
  const uint8_t* bytes;
  std::size_t pos;
  std::size_t end;
};

uint32_t bigEndian(const uint8_t* p, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | p[i];
  return value;
}

// Decodes one MTrk body into track and returns an empty string or a message naming an offset. The
// track ends at its end-of-track event, with later bytes of the chunk ignored, or at the chunk's
// end. Meta events are kept but leave running status as it was.
std::string readTrack(const uint8_t* bytes, std::size_t begin, std::size_t end, MidiTrack& track) {
  Reader in(bytes, begin, end);
  uint64_t tick = 0;
  uint8_t running = 0;  // no running status
  const std::string cut = "track data ends in the middle of an event (offset " ;
  for (;;) {
    if (in.atEnd()) {  // no end-of-track event: the chunk's end closes the track
      track.endTick = tick;
      return {};
    }
    const std::size_t eventStart = in.offset();
    uint32_t delta;
    std::string error;
    // An empty error means the bytes ran out; a filled one is the over-long quantity.
    if (!in.quantity(delta, error)) return error.empty() ? cut + std::to_string(eventStart) + ")" : error;
    tick += delta;
    uint8_t status;
    if (!in.byte(status)) return cut + std::to_string(eventStart) + ")";
    MidiEvent event;
    event.tick = tick;
    uint8_t first = 0;
    bool haveFirst = false;
    // With running status, the byte just read is already the first data byte, so it is kept and
    // the previous status is reused.
    if (status < 0x80) {
      if (running == 0)
        return "data byte " + hex(status) + " without a status (no running status) at offset " +
               std::to_string(in.offset() - 1);
      first = status;
      haveFirst = true;
      status = running;
    }
    event.status = status;
    if (status == 0xFF) {
      uint32_t length;
      if (!in.byte(event.metaType) || !in.quantity(length, error) || !in.skip(length, &event.data))
        return error.empty() ? cut + std::to_string(eventStart) + ")" : error;
      if (event.metaType == kMetaEndOfTrack) {
        track.endTick = tick;
        return {};
      }
    } else if (status == 0xF0 || status == 0xF7) {
      uint32_t length;
      if (!in.quantity(length, error) || !in.skip(length, &event.data))
        return error.empty() ? cut + std::to_string(eventStart) + ")" : error;
      // A system exclusive event ends running status, so a data byte that follows it without a
      // status is an error.
      running = 0;
    } else if (status >= 0xF0) {
      return "status byte " + hex(status) + " cannot appear in a MIDI file (offset " + std::to_string(in.offset() - 1) +
             ")";
    } else {
      running = status;
      // Program change (0xC_) and channel pressure (0xD_) carry one data byte and leave data2 at
      // 0; every other channel message carries two.
      const int count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      uint8_t data[2] = {0, 0};
      for (int i = 0; i < count; ++i) {
        if (i == 0 && haveFirst) {
          data[0] = first;
          continue;
        }
        if (!in.byte(data[i])) return cut + std::to_string(eventStart) + ")";
        if (data[i] >= 0x80)
          return "data byte " + hex(data[i]) + " of a channel message has its top bit set (offset " +
                 std::to_string(in.offset() - 1) + ")";
      }
      event.data1 = data[0];
      event.data2 = data[1];
    }
    track.events.push_back(std::move(event));
  }
}

// Shows a chunk id in messages, with bytes outside printable ASCII as '?'.
std::string chunkName(const uint8_t* id) {
  std::string name;
  for (int i = 0; i < 4; ++i) name += id[i] >= 0x20 && id[i] < 0x7F ? static_cast<char>(id[i]) : '?';
  return name;
}

// Seven bits per byte, most significant group first, with the top bit set on all but the last: 300
// = 2·128 + 44 is written 0x82 0x2C, and zero is the single byte 0x00.
void putQuantity(std::vector<uint8_t>& out, uint64_t value) {
  uint8_t groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && count < 4);
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
}

void putBigEndian(std::vector<uint8_t>& out, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// Any earlier contents of file are dropped first. The header is checked in order: magic, length,
// format, division, then the format 0 track count.
std::string readMidiFile(const uint8_t* bytes, std::size_t size, MidiFile& file) {
  file = MidiFile{};
  if (size < 14 || bytes[0] != 'M' || bytes[1] != 'T' || bytes[2] != 'h' || bytes[3] != 'd')
    return "not a MIDI file (no MThd header)";
  const uint32_t headerLength = bigEndian(bytes + 4, 4);
  if (headerLength < 6) return "MThd header is " + std::to_string(headerLength) + " bytes, shorter than 6";
  // size is at least 14 here, so size - 8 cannot wrap; a header longer than 6 bytes has its extra
  // bytes skipped.
  if (headerLength > size - 8) return "MThd header claims " + std::to_string(headerLength) + " bytes, past the end of the file";
  const uint32_t format = bigEndian(bytes + 8, 2);
  const uint32_t trackCount = bigEndian(bytes + 10, 2);
  const uint32_t division = bigEndian(bytes + 12, 2);
  if (format > 1) return "MIDI format " + std::to_string(format) + " is not supported (only 0 and 1)";
  if (division & 0x8000)
    return "time code (SMPTE) divisions are not supported: save the file with ticks per quarter note";
  if (division == 0) return "the header's division is 0 ticks per quarter note";
  if (format == 0 && trackCount != 1)
    return "a format 0 file must hold exactly one track, this one declares " + std::to_string(trackCount);
  file.format = static_cast<uint16_t>(format);
  file.ticksPerQuarter = static_cast<uint16_t>(division);

  std::size_t pos = 8 + headerLength;
  // Only MTrk chunks count toward trackCount; other chunks are stepped over, and bytes after the
  // last declared track are not read.
  while (file.tracks.size() < trackCount) {
    // pos stays within size because each chunk's length was checked against what follows before
    // pos moved past it.
    if (size - pos < 8)
      return "the file ends after " + std::to_string(file.tracks.size()) + " of its " + std::to_string(trackCount) +
             " tracks";
    const uint32_t length = bigEndian(bytes + pos + 4, 4);
    const bool isTrack = bytes[pos] == 'M' && bytes[pos + 1] == 'T' && bytes[pos + 2] == 'r' && bytes[pos + 3] == 'k';
    if (length > size - pos - 8)
      return "chunk '" + chunkName(bytes + pos) + "' at offset " + std::to_string(pos) + " claims " +
             std::to_string(length) + " bytes, only " + std::to_string(size - pos - 8) + " follow";
    if (isTrack) {
      MidiTrack track;
      std::string error = readTrack(bytes, pos + 8, pos + 8 + length, track);
      if (!error.empty()) return "track " + std::to_string(file.tracks.size()) + ": " + error;
      file.tracks.push_back(std::move(track));
    }
    pos += 8 + static_cast<std::size_t>(length);
  }
  return {};
}

std::vector<uint8_t> writeMidiFile(const MidiFile& file) {
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  putBigEndian(out, file.format, 2);
  putBigEndian(out, static_cast<uint32_t>(file.tracks.size()), 2);
  putBigEndian(out, file.ticksPerQuarter, 2);
  for (const MidiTrack& track : file.tracks) {
    std::vector<uint8_t> data;
    uint64_t tick = 0;
    for (const MidiEvent& event : track.events) {
      // Deltas are taken from the latest tick written so far, so an event listed after a later one
      // gets delta 0 and is written at that later tick.
      putQuantity(data, event.tick - std::min(tick, event.tick));
      tick = std::max(tick, event.tick);
      data.push_back(event.status);
      if (event.status == 0xFF) {
        data.push_back(event.metaType);
        putQuantity(data, event.data.size());
        data.insert(data.end(), event.data.begin(), event.data.end());
      } else if (event.status == 0xF0 || event.status == 0xF7) {
        putQuantity(data, event.data.size());
        data.insert(data.end(), event.data.begin(), event.data.end());
      } else {
        data.push_back(event.data1);
        // One-byte messages (0xC_, 0xD_) write data1 only.
        if ((event.status & 0xF0) != 0xC0 && (event.status & 0xF0) != 0xD0) data.push_back(event.data2);
      }
    }
    // The end-of-track delta is 0 when endTick lies before the last event.
    putQuantity(data, track.endTick > tick ? track.endTick - tick : 0);
    data.insert(data.end(), {0xFF, kMetaEndOfTrack, 0});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    putBigEndian(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}
