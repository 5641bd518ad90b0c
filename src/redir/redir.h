// Redirector services (INT 2Fh AH=11h). Each reads caller_regs and the DOS
// records and answers through caller_regs and chain_flag.
#pragma once

void redir_chdir();       // 05h
void redir_close();       // 06h
void redir_read();        // 08h
void redir_disk_space();  // 0Ch, A3h
void redir_get_attr();    // 0Fh
void redir_open();        // 16h
void redir_find_first();  // 1Bh
void redir_find_next();   // 1Ch
void redir_close_all();   // 1Dh
void redir_seek_end();    // 21h
void redir_qualify();     // 23h
void redir_ext_attr();    // 2Dh
void redir_ext_open();    // 2Eh
void redir_write();       // 09h
// 01h, 03h, 0Eh, 11h, 13h, 17h, 18h: refused, nothing changed.
void redir_refuse_write();
