// FCB-form names, the "?" wildcard and DOS date and time words, on the
// native build of the program.
#include "redir/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fcb(const std::string& ident, int16_t length) {
  char out[13];
  for (char& c : out) c = '#';  // bytes the conversion must not touch
  to_fcb_name(out + 1, length, ident.data());
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(out[12], '#');
  return std::string(out + 1, 11);
}

std::string fcb(const std::string& ident) { return fcb(ident, int16_t(ident.size())); }

TEST(Names, DiscIdentifiersToFcbForm) {
  struct named {
    std::string ident, fcb;
  };
  const named cases[] = {
      {"README.TXT;1", "README  TXT"},
      {"DIR", "DIR        "},
      {std::string(1, '\0'), ".          "},
      {std::string(1, '\1'), "..         "},
      {"A", "A          "},
      {"README.;1", "README     "},
      {"ABCDEFGHIJK", "ABCDEFGHIJK"},
      {"ABCDEFGHIJKLMN", "ABCDEFGHIJK"},
      {"LONGNAME1.TXT", "LONGNAMETXT"},
      {"ABCDEFGHIJ.TXT", "ABCDEFGHTXT"},
      {"ABCDEFGHIJK.TXT", "ABCDEFGHTXT"},  // a dot right after the eleven-byte limit
      {"A.B.C", "A       B.C"},
      {"A B", "A          "},
      {"", "           "},
      {"readme.txt;1", "README  TXT"},  // lower-case letters are folded
      {"A.EXTRA", "A       EXT"},
      {"NAME.T X", "NAME    T  "},
      {std::string("AB\0CD", 5), "AB         "},
      {std::string("A.B\0C", 5), "A       B  "},
      {"A;1.TXT", "A          "},
      {".TXT", "        TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident);
    EXPECT_EQ(fcb(c.ident), c.fcb);
  }
}

TEST(Names, LengthBoundsTheConversion) {
  // The bytes beyond the length are never taken, even where the name goes on.
  EXPECT_EQ(fcb("README.TXT;1", 6), "README     ");
  EXPECT_EQ(fcb("README.TXT;1", 7), "README     ");
  EXPECT_EQ(fcb("README.TXT;1", 8), "README  T  ");
  EXPECT_EQ(fcb("README.TXT", -1), "           ");
  // A one-byte 00h or 01h is the directory itself or its parent only with length 1.
  EXPECT_EQ(fcb(std::string("\1X", 2), 2), "\1X         ");
  // A NUL-terminated DOS path component, converted with length 12.
  EXPECT_EQ(fcb(std::string("README.TXT\0garbage", 18), 12), "README  TXT");
  EXPECT_EQ(fcb(std::string("AB\0garbage.XYZ", 14), 12), "AB         ");
}

TEST(Names, QuestionMarkIsTheOnlyWildcard) {
  struct match_case {
    const char* name;
    const char* pattern;
    uint16_t result;
  };
  const match_case cases[] = {
      {"README  TXT", "????????TXT", 1}, {"README  TXT", "????????   ", 0}, {"README  TXT", "readme  txt", 0},
      {"README  TXT", "README  TXT", 1}, {"README  TXT", "???????????", 1}, {"README  TXT", "README  TX?", 1},
      {"README  TXT", "README  TXU", 0}, {"README  TXT", "*       TXT", 0},  // "*" is an ordinary character
      {"*       TXT", "*       TXT", 1}, {"R?ADME  TXT", "README  TXT", 0},  // a "?" in the name is not special
      {".          ", "????????   ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.pattern);
    EXPECT_EQ(match_fcb_name(c.name, c.pattern), c.result);
  }
}

TEST(Names, RecordingDatesToDosWords) {
  struct date_case {
    uint8_t rec[7];
    uint16_t date, time;
  };
  const date_case cases[] = {
      {{94, 7, 15, 13, 45, 30, 0}, 0x1CEF, 0x6DAF},   {{80, 1, 1, 23, 59, 59, 0}, 0x0021, 0xBF7D},
      {{79, 12, 31, 23, 59, 58, 0}, 0x0021, 0x0000},  // before 1980: 1980-01-01 0:00
      {{0, 1, 1, 12, 0, 0, 0}, 0x0021, 0x0000},       // 1900 is not folded into 2028
      {{128, 1, 1, 0, 0, 0, 0}, 0x6021, 0x0000},      // 2028
      {{207, 12, 31, 0, 1, 2, 0}, 0xFF9F, 0x0021},    // 2107, the last year DOS can hold
      {{208, 1, 1, 10, 0, 0, 0}, 0xFF9F, 0x5000},     // after 2107: its last day
      {{255, 6, 6, 10, 0, 0, 0}, 0xFF9F, 0x5000},     {{96, 13, 1, 10, 0, 0, 0}, 0x0021, 0x0000},  // month 13
      {{96, 0, 1, 10, 0, 0, 0}, 0x0021, 0x0000},                                                   // month 0
      {{96, 2, 0, 10, 0, 0, 0}, 0x0021, 0x0000},                                                   // day 0
      {{96, 2, 32, 10, 0, 0, 0}, 0x0021, 0x0000},                                                  // day 32
      {{96, 7, 14, 24, 0, 0, 0}, 0x20EE, 0x0000},      // hour 24 would spill out of the word
      {{96, 7, 14, 12, 60, 0, 0}, 0x20EE, 0x0000},     // minute 60 would carry into the hour
      {{100, 2, 29, 12, 0, 0, 0xD0}, 0x285D, 0x6000},  // the Greenwich offset is not applied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.rec[0]) << "-" << int(c.rec[1]) << "-" << int(c.rec[2]));
    EXPECT_EQ(iso_date_to_dos(c.rec), c.date);
    EXPECT_EQ(iso_time_to_dos(c.rec), c.time);
  }
}

TEST(Names, LowerCaseIdentifiersAreUpperCased) {
  // Discs made with relaxed rules carry lower-case names; DOS asks for them
  // in upper case. Only the ASCII letters change.
  EXPECT_EQ(fcb("readme.txt;1", 12), "README  TXT");
  EXPECT_EQ(fcb("MiXed~1.c_p", 11), "MIXED~1 C_P");
  EXPECT_EQ(fcb("\xE4"
                "bc.def",
                7),
            "\xE4"
            "BC     DEF");
}

}  // namespace
