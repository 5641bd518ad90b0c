// A disc taken out and another put in, as real drivers report it: the media
// query answers "don't know" (or "changed", or nothing at all), the first
// reads answer not ready and then invalid disk change; and a driver that
// never becomes ready again. Seen through DOS's own calls, with one and with
// two letters on the unit, on both backends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rig/dos/api.h"
#include "rig/images/builder.h"
#include "scenario.h"

namespace {

using namespace vtx_test;
using rig::iso_node;
using rig::iso_options;

// A disc of one label, a file in the root and one a directory down.
std::shared_ptr<rig::disc> disc(const std::string& label, const std::string& file, const std::string& text) {
  iso_options o;
  o.volume_id = label;
  return rig::make_iso_disc(
      rig::build_iso(
          iso_node::directory("", {iso_node::file(file, text),
                                   iso_node::directory("SUB", {iso_node::file("DEEP.TXT", label + " deep")})}),
          o)
          .bytes);
}

std::string label_of(rig::dos_api& dos, const std::string& drive) {
  auto r = dos.find_first(drive + "\\*.*", 0x08);
  return r.ok ? r.value.name : "error " + std::to_string(dos.last_error().code);
}

std::string text_of(rig::dos_api& dos, const std::string& path) {
  auto r = dos.read_file(path);
  return r.ok ? std::string(r.value.begin(), r.value.end()) : "error " + std::to_string(dos.last_error().code);
}

class DiscChange : public on_both {};
VTX_ON_BOTH(DiscChange);

// The disc is taken out and another put in; the very first commands on the
// new disc give its label and its files, on every letter of the unit, and
// a file still open from the old disc fails with invalid disk change. The
// media answer after the change is what the driver's model gives ("don't
// know"), or "changed", or "unchanged" (a driver that reports the change
// only through its reads: the 0Fh must not let the reads that follow serve
// the new disc's bytes in the old disc's places; such a driver can be
// caught only by a command that reads, so a path whose entries are still
// remembered, as SUB's, is left out there).
TEST_P(DiscChange, TheFirstCommandsAfterAChangeSeeTheNewDisc) {
  struct row {
    const char* what;
    std::optional<rig::media_report> answer;  // none: the model's "don't know"
    bool through_sub;                         // a first command below SUB too
  } rows[] = {
      {"don't know", std::nullopt, true},
      {"changed", rig::media_report::changed, true},
      {"unchanged", rig::media_report::unchanged, false},
  };
  for (const char* args : {"/D:MSCD001", "/D:MSCD001 /N:2"}) {
    for (const auto& r : rows) {
      for (const char* first : {"label", "file", "deep file", "chdir"}) {
        SCOPED_TRACE(std::string(args) + ", media answer " + r.what + ", first " + first);
        std::string f = first, got, want;
        if (!r.through_sub && (f == "deep file" || f == "chdir")) continue;
        rig::pc p(config());
        auto& drv = p.add_cdrom("MSCD001", 1);
        auto& u = drv.unit(0);
        u.model = rig::change_model::real;
        u.insert(disc("OLDDISC", "OLD.TXT", "the old disc"));
        ASSERT_EQ(p.run(args).exit_code, 0);
        rig::dos_api dos(p);
        bool two = std::string(args).find("/N:2") != std::string::npos;
        ASSERT_EQ(text_of(dos, "D:\\OLD.TXT"), "the old disc");
        if (two) {
          ASSERT_EQ(label_of(dos, "E:"), "OLDDISC");
        }
        auto open = dos.open("D:\\SUB\\DEEP.TXT");
        ASSERT_TRUE(open.ok);
        u.eject();
        u.insert(disc("NEWDISC", "NEW.TXT", "the new disc"));
        if (r.answer) u.next_media = *r.answer;
        size_t mark = drv.log.size();
        if (f == "label") got = label_of(dos, "D:"), want = "NEWDISC";
        if (f == "file") got = text_of(dos, "D:\\NEW.TXT"), want = "the new disc";
        if (f == "deep file") got = text_of(dos, "D:\\SUB\\DEEP.TXT"), want = "NEWDISC deep";
        if (f == "chdir") got = dos.chdir("D:\\SUB").ok ? "done" : "error", want = "done";
        EXPECT_EQ(got, want);

        // The change was met, not slept through: both of the driver's
        // answers came in the first command.
        size_t not_ready = 0, changed = 0;
        for (size_t i = mark; i < drv.log.size(); ++i) {
          not_ready += drv.log[i].status == 0x8102;
          changed += drv.log[i].status == 0x810F;
        }
        EXPECT_EQ(not_ready, 1u);
        EXPECT_EQ(changed, 1u);
        EXPECT_EQ(label_of(dos, "D:"), "NEWDISC");
        EXPECT_EQ(text_of(dos, "D:\\NEW.TXT"), "the new disc");
        EXPECT_EQ(dos.open("D:\\OLD.TXT").error, 2);
        auto old = dos.read(open.value, 16);
        EXPECT_FALSE(old.ok);
        EXPECT_EQ(dos.last_error().code, 34) << "a file of the old disc is not read from the new one";
        if (two) {
          EXPECT_EQ(label_of(dos, "E:"), "NEWDISC");
          EXPECT_EQ(text_of(dos, "E:\\SUB\\DEEP.TXT"), "NEWDISC deep");
          EXPECT_EQ(dos.open("E:\\OLD.TXT").error, 2);
        }
      }
    }
  }
}

// The same disc taken out and put back: the media check cannot tell, the
// reads report the change, and the file opened before it reads on.
TEST_P(DiscChange, TheSameDiscPutBackKeepsItsOpenFiles) {
  rig::pc p(config());
  auto& u = p.add_cdrom("MSCD001", 1).unit(0);
  u.model = rig::change_model::real;
  auto one = disc("ONLYDISC", "A.TXT", std::string(5000, 'a') + "tail");
  u.insert(one);
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  auto open = dos.open("D:\\A.TXT");
  ASSERT_TRUE(open.ok);
  ASSERT_TRUE(dos.read(open.value, 100).ok);
  u.eject();
  u.insert(one);
  auto rest = dos.read(open.value, 5000);
  ASSERT_TRUE(rest.ok) << rest.error;
  EXPECT_EQ(std::string(rest.value.begin(), rest.value.end()), std::string(4900, 'a') + "tail");
}

// A search begun on the old disc ends when another disc is put in: find
// next answers "invalid disk change" and never gives a name from the new disc's
// records at the old disc's places, however the driver reports the change
// at its media check, and also when another call met the change and mounted
// the new disc first. (One that says "unchanged" is caught by a read only:
// here the directory's one sector is still in the buffer.)
TEST_P(DiscChange, ASearchOfTheOldDiscEndsAtTheChange) {
  struct row {
    const char* what;
    rig::change_model model;
    std::optional<rig::media_report> answer;
  } rows[] = {
      {"plain: changed", rig::change_model::plain, std::nullopt},
      {"real: don't know", rig::change_model::real, std::nullopt},
      {"real: changed", rig::change_model::real, rig::media_report::changed},
  };
  auto many = [](const std::string& label, char c) {
    std::vector<iso_node> files;
    for (int i = 0; i < 6; ++i) files.push_back(iso_node::file(std::string(1, c) + std::to_string(i) + ".TXT", label));
    iso_options o;
    o.volume_id = label;
    return rig::make_iso_disc(rig::build_iso(iso_node::directory("", files), o).bytes);
  };
  for (const auto& r : rows)
    for (bool other_call : {false, true}) {
      // other_call: an open on the drive meets the change first and mounts the
      // new disc; the find next after it sees no change of its own.
      SCOPED_TRACE(std::string(r.what) + (other_call ? ", mounted by an open" : ""));
      rig::pc p(config());
      auto& u = p.add_cdrom("MSCD001", 1).unit(0);
      u.model = r.model;
      u.insert(many("OLDDISC", 'A'));
      ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
      rig::dos_api dos(p);
      auto first = dos.find_first("D:\\*.*", 0);
      ASSERT_TRUE(first.ok);
      EXPECT_EQ(first.value.name, "A0.TXT");
      ASSERT_EQ(dos.find_next().value.name, "A1.TXT");
      u.eject();
      u.insert(many("NEWDISC", 'B'));
      if (r.answer) u.next_media = *r.answer;
      if (other_call) {
        auto h = dos.open("D:\\B0.TXT");
        ASSERT_TRUE(h.ok);
        dos.close(h.value);
      }
      auto next = dos.find_next();
      EXPECT_FALSE(next.ok) << next.value.name;
      EXPECT_EQ(dos.last_error().code, 34);
      EXPECT_EQ(label_of(dos, "D:"), "NEWDISC");
      auto listed = dos.list("D:\\*.*", 0);
      ASSERT_EQ(listed.size(), 6u);
      EXPECT_EQ(listed[0].name, "B0.TXT");
    }
}

// A driver that never becomes ready after a change (every read answers 02h):
// each call gives DOS "not ready" (21) well within a second of simulated
// time and a few requests, on every letter of the unit; once the driver
// serves again the drive works at the next call, with the disc now in it.
TEST_P(DiscChange, ADriverThatNeverBecomesReadyGivesNotReadyAtOnce) {
  for (const char* args : {"/D:MSCD001", "/D:MSCD001 /N:2"}) {
    for (bool put_in : {true, false}) {
      SCOPED_TRACE(std::string(args) + (put_in ? ", another disc put in" : ", the disc taken out"));
      rig::pc p(config());
      auto& drv = p.add_cdrom("MSCD001", 1);
      auto& u = drv.unit(0);
      u.model = rig::change_model::never_ready;
      u.insert(disc("OLDDISC", "OLD.TXT", "the old disc"));
      ASSERT_EQ(p.run(args).exit_code, 0);
      rig::dos_api dos(p);
      ASSERT_EQ(text_of(dos, "D:\\OLD.TXT"), "the old disc");
      u.eject();
      if (put_in) u.insert(disc("NEWDISC", "NEW.TXT", "the new disc"));
      std::vector<std::string> letters = {"D:"};
      if (std::string(args).find("/N:2") != std::string::npos) letters.push_back("E:");
      for (const auto& l : letters) {
        for (int call = 0; call < 3; ++call) {
          uint64_t t0 = p.mach().clock.now_us();
          size_t mark = drv.log.size();
          auto r = dos.open(l + "\\NEW.TXT");
          EXPECT_FALSE(r.ok);
          EXPECT_EQ(dos.last_error().code, 21) << l;
          EXPECT_EQ(label_of(dos, l), "error 21") << l;
          EXPECT_LT(p.mach().clock.now_us() - t0, 1'000'000u) << l;
          EXPECT_LE(drv.log.size() - mark, 30u) << l << ": the open and the label search together";
        }
      }
      u.stuck = false;  // the disc put in still answers not ready, then invalid disk change, once
      for (const auto& l : letters) {
        if (put_in) {
          EXPECT_EQ(label_of(dos, l), "NEWDISC");
          EXPECT_EQ(text_of(dos, l + "\\NEW.TXT"), "the new disc");
        } else {
          EXPECT_EQ(label_of(dos, l), "error 21");  // no disc: the driver now says so
        }
        EXPECT_FALSE(dos.open(l + "\\OLD.TXT").ok);
        EXPECT_EQ(dos.last_error().code, put_in ? 2 : 21);
      }
    }
  }
}

// A driver that answers every read with invalid disk change: each call is
// made again twice at most and then fails with 34; nothing loops.
TEST_P(DiscChange, ADriverThatAlwaysReportsAChangeEndsEachCall) {
  rig::pc p(config());
  auto& drv = p.add_cdrom("MSCD001", 1);
  drv.unit(0).insert(disc("OLDDISC", "OLD.TXT", "the old disc"));
  ASSERT_EQ(p.run("/D:MSCD001").exit_code, 0);
  rig::dos_api dos(p);
  drv.faults.push_back({[](const rig::cd_request& q) { return q.command == 128; }, 0x0F, -1});
  for (const char* path : {"D:\\OLD.TXT", "D:\\SUB\\DEEP.TXT"}) {
    SCOPED_TRACE(path);
    size_t mark = drv.log.size();
    EXPECT_FALSE(dos.open(path).ok);
    EXPECT_EQ(dos.last_error().code, 34);
    EXPECT_EQ(label_of(dos, "D:"), "error 34");
    size_t reads = 0;
    for (size_t i = mark; i < drv.log.size(); ++i) reads += drv.log[i].command == 128;
    EXPECT_LE(reads, 6u) << "three runs of each call, one read each: the first read of a run ends it";
  }
  drv.faults.clear();
  EXPECT_EQ(text_of(dos, "D:\\OLD.TXT"), "the old disc");
}

}  // namespace
