// Simulated time of the PC. Nothing in the rig reads the host's clock: time
// passes only as the machine works. The emulated CPU's instructions cost a
// fixed time each (an 80386 at 33 MHz runs about 8 million a second), driver
// requests cost what the drive model charges for them, and anyone else whose
// work should take time (a tray, a memory move) calls advance_us.
//
// The BIOS tick count at 0040:006Ch follows the time at 18.2065 ticks a
// second (1193182 / 65536 Hz, the timer's rate), as the timer interrupt would
// keep it: each tick adds one to the stored double word, and at 1800B0h ticks
// (24 hours) the count goes back to 0 and the midnight flag at 0040:0070h is
// set. Stopping the clock freezes the tick count, as a program that hooks the
// timer interrupt and never chains to the BIOS does; time itself still runs.
#pragma once
#include <cstdint>

namespace rig {

class machine;

class sim_clock {
 public:
  static constexpr uint32_t bda_ticks = 0x46C;     // 0040:006Ch, double word
  static constexpr uint32_t bda_midnight = 0x470;  // 0040:0070h, byte
  static constexpr uint32_t ticks_per_day = 0x1800B0;

  explicit sim_clock(machine& m) : m_(m) {}

  // Time spent by a device (a driver request, a tray, a transfer).
  void advance_us(uint64_t us) { advance_ps(us * 1'000'000); }
  void advance_ns(uint64_t ns) { advance_ps(ns * 1'000); }
  // Instructions run by the emulated CPU (or the fixed count the native
  // backend charges for the program's work).
  void add_instructions(uint64_t n) {
    instructions_ += n;
    advance_ps(n * ps_per_instruction_);
  }

  uint64_t now_ps() const { return now_ps_; }
  uint64_t now_us() const { return now_ps_ / 1'000'000; }
  uint64_t instructions() const { return instructions_; }
  // BIOS ticks that have passed while the clock ran (not wrapped at midnight).
  uint64_t ticks() const { return ticks_; }

  // The instruction rate (default 8,000,000 a second); at least 1.
  void set_instructions_per_second(uint64_t rate);
  uint64_t instructions_per_second() const { return rate_; }

  // Freezes or restarts the BIOS tick count.
  void stop() { running_ = false; }
  void start() { running_ = true; }
  bool running() const { return running_; }

 private:
  void advance_ps(uint64_t ps) {
    now_ps_ += ps;
    if (!running_) return;
    tick_ps_ += ps;
    if (tick_ps_ >= next_tick_ps_) apply_ticks();
  }
  void apply_ticks();

  machine& m_;
  uint64_t rate_ = 8'000'000;
  uint64_t ps_per_instruction_ = 125'000;
  uint64_t now_ps_ = 0;
  uint64_t tick_ps_ = 0;  // time while running
  uint64_t next_tick_ps_ = 0;
  uint64_t ticks_ = 0;
  uint64_t instructions_ = 0;
  bool running_ = true;
};

}  // namespace rig
