// A loader whose 471 or 472 entry asks for a delay of seconds after it is damaged: DB, UL, EF and UF refuse it
// before they touch the board, and say why.
#pragma once

class CQXBoot;

// False after logging and printing the refusal (the entry and its delay) when the loader asks for too long a
// delay after an entry it sends.
bool loader_entry_delays_fit(CQXBoot &boot, const char *handler);
