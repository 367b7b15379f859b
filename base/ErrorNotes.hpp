// The notes that explain a failure code to the user.
#pragma once
#include <string>

// The note for the code, or an empty text when there is none.
std::string get_error_note(int code);
