// The few C library routines the compiler may call for copies and fills.
#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memcpy(void* d, const void* s, size_t n) {
  auto* dp = static_cast<uint8_t*>(d);
  auto* sp = static_cast<const uint8_t*>(s);
  while (n--) *dp++ = *sp++;
  return d;
}
void* memmove(void* d, const void* s, size_t n) {
  auto* dp = static_cast<uint8_t*>(d);
  auto* sp = static_cast<const uint8_t*>(s);
  // Going down when d is not below s reads overlapped bytes before they are overwritten: with d =
  // s + 1 and n = 3, the order is 2, 1, 0.
  if (dp < sp) {
    while (n--) *dp++ = *sp++;
  } else {
    while (n--) dp[n] = sp[n];
  }
  return d;
}
void* memset(void* d, int c, size_t n) {
  auto* dp = static_cast<uint8_t*>(d);
  while (n--) *dp++ = uint8_t(c);
  return d;
}
int memcmp(const void* a, const void* b, size_t n) {
  // Bytes compare unsigned, so 80h ranks above 7Fh; n = 0 counts as equal.
  auto* ap = static_cast<const uint8_t*>(a);
  auto* bp = static_cast<const uint8_t*>(b);
  for (; n; --n, ++ap, ++bp)
    if (*ap != *bp) return *ap - *bp;
  return 0;
}
}
