// The process's USB library context: entered before the first device word, left at exit.
#pragma once

int context_enter();
void context_leave();
