// Whether a text is one whole JSON object (RFC 8259, UTF-8), so that a line read from elsewhere is
// passed on only when a reader of JSON Lines can take it.
#pragma once
#include <string_view>

bool is_json_object(std::string_view text);
