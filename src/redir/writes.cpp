// The requests that would change the disc: remove and make directory,
// write, set attributes, rename, delete, create. A disc is read-only, so
// each is refused with "access denied" and changes nothing, as DOS refuses
// them for the read-only files of a FAT drive; what names nothing there
// still says what is missing, as DOS does first on its own drives.
#include "redir/path.h"
#include "redir/redir.h"
#include "resident/drive_select.h"

// 1101h, 1103h, 110Eh, 1111h, 1113h, 1117h, 1118h: the name in the first
// filename buffer (for a rename, the old name; the new one, in the second,
// is not looked at).
void redir_refuse_write() {
  if (!find_drive(drive_key::name)) return;
  uint8_t fn = uint8_t(caller_regs.ax);
  // A directory to remove may have DOS's trailing backslash ("RD D:\DOCS\").
  uint16_t code = checked_path(fn == 0x01);
  if (!code) {
    // Remove directory of a file: there is no such directory. The root has
    // no name: removing or renaming it is "current directory" (16), the
    // rest "path not found", as on DOS's own drives.
    if (path_entry == &cur_rec().root)
      code = fn == 0x01 || fn == 0x11 ? 16 : 3;
    else
      code = fn == 0x01 && !(path_entry->attr & 0x10) ? 3 : 5;
  } else if (code == 2) {
    // Removing a directory that is not there: "path not found"; making a
    // directory or a file that is not there would write: refused.
    if (fn == 0x01) code = 3;
    if (fn == 0x03 || fn >= 0x17) code = 5;
  }
  set_result_error(code);
}
