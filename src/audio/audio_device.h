// The output device: nine virtual operations whose base versions do nothing useful.
#pragma once
#include <cstdint>

class Instrument;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;

  virtual bool init(void* window, int32_t milliseconds) { (void)window, (void)milliseconds; return true; }
  virtual void addGenerator(Instrument* generator, int32_t tag) { (void)generator, (void)tag; }
  virtual void removeGenerator(Instrument* generator) { (void)generator; }
  virtual bool renderBlock() { return false; }
  virtual bool start() { return true; }
  virtual void stop() {}
  // Frames rendered since the last start; 64-bit so it never wraps.
  virtual int64_t framesWritten() { return 0; }
  virtual bool prime() { return true; }
  virtual float outputLevel() { return 0.0f; }
};
