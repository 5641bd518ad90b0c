// Redirector services that are not served yet: they pass the call on, so
// DOS answers them as it would for any drive nobody serves.
#include "redir/redir.h"
#include "resident/state.h"

void redir_chdir() { chain_flag = 1; }
void redir_close() { chain_flag = 1; }
void redir_read() { chain_flag = 1; }
void redir_space() { chain_flag = 1; }
void redir_getattr() { chain_flag = 1; }
void redir_open() { chain_flag = 1; }
void redir_findfirst() { chain_flag = 1; }
void redir_findnext() { chain_flag = 1; }
void redir_closeall() { chain_flag = 1; }
void redir_seek_end() { chain_flag = 1; }
void redir_qualify() { chain_flag = 1; }
void redir_extopen() { chain_flag = 1; }
