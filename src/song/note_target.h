// What the sequencer hands its events to: the instrument slots, by index. The
// engine face implements it; tests may record the deliveries instead.
#pragma once
#include <cstdint>

class NoteTarget {
 public:
  // Deliver now: the event acts on the slot's instrument from the next block of
  // frames the instrument renders.
  virtual void deliverNoteOn(int32_t slot, uint8_t note, uint8_t velocity) = 0;
  virtual void deliverNoteOff(int32_t slot, uint8_t note) = 0;

 protected:
  ~NoteTarget() = default;
};
