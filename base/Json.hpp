// Compact JSON objects for the machine-readable output: one object per line, UTF-8. Text from a
// device or a package may hold any byte: control characters are escaped and bytes that are not
// UTF-8 become U+FFFD, so every line parses.
#pragma once
#include <cstdint>
#include <string>

std::string json_string(const std::string &text);

// Reading the compact objects back: a top-level field of one object, as JSON text ("" when the
// object has no such field or is malformed), and the text of a string value ("" for anything else).
// Both stay inside the string they are given.
std::string json_field(const std::string &object, const char *key);
std::string json_text(const std::string &value);

class JsonObject {
public:
    JsonObject &add(const char *key, const std::string &value);
    JsonObject &add(const char *key, const char *value) { return add(key, std::string(value ? value : "")); }
    JsonObject &add(const char *key, long long value);
    JsonObject &add(const char *key, unsigned long long value);
    JsonObject &add(const char *key, int value) { return add(key, static_cast<long long>(value)); }
    JsonObject &add(const char *key, unsigned value) { return add(key, static_cast<unsigned long long>(value)); }
    JsonObject &add(const char *key, long value) { return add(key, static_cast<long long>(value)); }
    JsonObject &add(const char *key, unsigned long value) { return add(key, static_cast<unsigned long long>(value)); }
    JsonObject &add(const char *key, bool value);
    // Seconds and the like, with millisecond precision.
    JsonObject &add_fixed3(const char *key, double value);
    JsonObject &add_if(bool present, const char *key, const std::string &value)
    {
        return present ? add(key, value) : *this;
    }
    // A value that is JSON already (an array or an object).
    JsonObject &add_raw(const char *key, const std::string &json);
    std::string text() const { return m_body + "}"; }

private:
    void key(const char *name);
    std::string m_body = "{";
};
