// Redirector services (INT 2Fh AH=11h). Each reads caller_regs and the DOS
// records and answers through caller_regs and chain_flag.
#pragma once

void redir_chdir();
void redir_close();
void redir_read();
void redir_space();
void redir_getattr();
void redir_open();
void redir_findfirst();
void redir_findnext();
void redir_closeall();
void redir_seek_end();
void redir_qualify();
void redir_extopen();
