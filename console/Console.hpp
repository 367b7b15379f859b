// Console output: the error banner, progress lines rewritten in place, step prompts and dumps.
#pragma once
#include <cstddef>

#include "QXTypes.hpp"

void print_error_banner(const char *message);
void progress_prompt(unsigned int locationId, ENUM_PROGRESS_PROMPT kind, long long total, long long current,
                     ENUM_CALL_STEP phase);
void upgrade_prompt(unsigned int locationId, ENUM_UPGRADE_PROMPT prompt, unsigned int extra);
void print_buffer_hex(const unsigned char *buffer, size_t length);
void print_bit_table(const unsigned char *buffer, unsigned int count, unsigned int first);
