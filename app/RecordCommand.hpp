// REC: the records of a store (--record) as a text table, CSV or JSON Lines, or the shift summary.
#pragma once

struct CommandContext;

bool command_rec(CommandContext &context);
