// CD-ROM extension functions (INT 2Fh AH=15h), version 2.10.
#pragma once

void ext_api();
