// A small reader of JSON text (RFC 8259), enough for vantord's stats: the
// tools have no JSON library, and need none beyond this.
#ifndef VANTOR_TOOLS_JSON_READER_H
#define VANTOR_TOOLS_JSON_READER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    // A string's value (UTF-8, escapes resolved), or a number as it was
    // written, so that no digit of a large counter is lost.
    std::string text;
    std::vector<JsonValue> items;                           // array
    std::vector<std::pair<std::string, JsonValue>> members; // object

    // The member at a path of names separated by dots ("broker.losses"),
    // or nullptr.
    const JsonValue *find(const std::string &path) const;
    // The number as an unsigned integer; false when it is none.
    bool as_u64(uint64_t *out) const;
};

// Reads text, which must be one JSON value and nothing else but white
// space, nested at most 64 deep. False, with *where the byte offset of
// the first problem, when it is not.
bool json_read(const std::string &text, JsonValue *out, size_t *where);

#endif
