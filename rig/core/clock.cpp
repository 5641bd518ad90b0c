#include "rig/core/clock.h"

#include "rig/core/machine.h"

namespace rig {

namespace {
// One tick lasts 65536 / 1193182 s; in picoseconds the products need more
// than 64 bits.
using u128 = unsigned __int128;
constexpr u128 tick_num = u128(65536) * 1'000'000'000'000ull;  // ps per tick, times the timer's rate
constexpr u128 timer_hz = 1193182;
}  // namespace

void sim_clock::set_instructions_per_second(uint64_t rate) {
  rate_ = rate ? rate : 1;
  ps_per_instruction_ = 1'000'000'000'000ull / rate_;
}

void sim_clock::apply_ticks() {
  uint64_t total = uint64_t(u128(tick_ps_) * timer_hz / tick_num);
  uint64_t delta = total - ticks_;
  ticks_ = total;
  next_tick_ps_ = uint64_t(((u128(total) + 1) * tick_num + timer_hz - 1) / timer_hz);
  if (!delta) return;
  // What the timer interrupt does, once per tick: the stored count (a
  // program may have set it) goes up by one, and past the last tick of the
  // day it starts again from 0 with the midnight flag set.
  uint64_t count = m_.rd32(bda_ticks) + delta;
  if (count >= ticks_per_day) {
    count %= ticks_per_day;
    m_.wr8(bda_midnight, 1);
  }
  m_.wr32(bda_ticks, uint32_t(count));
}

}  // namespace rig
