// Placeholder until the extension functions land: every call passes on.
#include "extapi/extapi.h"
#include "resident/state.h"

void ext_api() { chain_flag = 1; }
