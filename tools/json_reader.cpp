#include "json_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int kMaxDepth = 64;

class Reader
{
  public:
    explicit Reader(const std::string &text) : s_(text) {}

    bool document(JsonValue *out)
    {
        space();
        if (!value(out, 0))
            return false;
        space();
        return at_ == s_.size();
    }

    size_t at() const
    {
        return at_;
    }

  private:
    bool more() const
    {
        return at_ < s_.size();
    }
    char peek() const
    {
        return more() ? s_[at_] : '\0';
    }
    void space()
    {
        while (more() && std::strchr(" \t\r\n", s_[at_]) != nullptr &&
               s_[at_] != '\0')
            at_++;
    }
    bool word(const char *w)
    {
        size_t n = std::strlen(w);
        if (s_.compare(at_, n, w) != 0)
            return false;
        at_ += n;
        return true;
    }

    bool value(JsonValue *out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        switch (peek()) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            out->kind = JsonValue::Kind::string;
            return string(&out->text);
        case 't':
            out->kind = JsonValue::Kind::boolean;
            out->boolean = true;
            return word("true");
        case 'f':
            out->kind = JsonValue::Kind::boolean;
            out->boolean = false;
            return word("false");
        case 'n':
            out->kind = JsonValue::Kind::null;
            return word("null");
        default:
            out->kind = JsonValue::Kind::number;
            return number(&out->text);
        }
    }

    bool object(JsonValue *out, int depth)
    {
        out->kind = JsonValue::Kind::object;
        at_++; // {
        space();
        if (peek() == '}') {
            at_++;
            return true;
        }
        for (;;) {
            std::string name;
            space();
            if (peek() != '"' || !string(&name))
                return false;
            space();
            if (peek() != ':')
                return false;
            at_++;
            space();
            JsonValue v;
            if (!value(&v, depth + 1))
                return false;
            out->members.emplace_back(std::move(name), std::move(v));
            space();
            if (peek() == ',') {
                at_++;
                continue;
            }
            if (peek() != '}')
                return false;
            at_++;
            return true;
        }
    }

    bool array(JsonValue *out, int depth)
    {
        out->kind = JsonValue::Kind::array;
        at_++; // [
        space();
        if (peek() == ']') {
            at_++;
            return true;
        }
        for (;;) {
            space();
            JsonValue v;
            if (!value(&v, depth + 1))
                return false;
            out->items.push_back(std::move(v));
            space();
            if (peek() == ',') {
                at_++;
                continue;
            }
            if (peek() != ']')
                return false;
            at_++;
            return true;
        }
    }

    static bool digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    bool number(std::string *out)
    {
        size_t start = at_;
        if (peek() == '-')
            at_++;
        if (peek() == '0') {
            at_++;
        } else if (digit(peek())) {
            while (digit(peek()))
                at_++;
        } else {
            return false;
        }
        if (peek() == '.') {
            at_++;
            if (!digit(peek()))
                return false;
            while (digit(peek()))
                at_++;
        }
        if (peek() == 'e' || peek() == 'E') {
            at_++;
            if (peek() == '+' || peek() == '-')
                at_++;
            if (!digit(peek()))
                return false;
            while (digit(peek()))
                at_++;
        }
        out->assign(s_, start, at_ - start);
        return true;
    }

    bool hex4(uint32_t *out)
    {
        if (at_ + 4 > s_.size())
            return false;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            char c = s_[at_++];
            v <<= 4;
            if (digit(c))
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        *out = v;
        return true;
    }

    static void put_utf8(std::string *out, uint32_t cp)
    {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The text itself is UTF-8 already (the library checked it); only
    // escapes and the characters JSON forbids raw are looked at here.
    bool string(std::string *out)
    {
        at_++; // "
        for (;;) {
            if (!more())
                return false;
            char c = s_[at_++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (!more())
                return false;
            char e = s_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                *out += e;
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!word("\\u") || !hex4(&low) || low < 0xDC00 ||
                        low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                put_utf8(out, cp);
                break;
            }
            default:
                at_--; // the problem is the escape itself
                return false;
            }
        }
    }

    const std::string &s_;
    size_t at_ = 0;
};

} // namespace

const JsonValue *JsonValue::find(const std::string &path) const
{
    const JsonValue *v = this;
    size_t from = 0;
    while (v != nullptr && from <= path.size()) {
        size_t dot = path.find('.', from);
        std::string name = path.substr(
            from, dot == std::string::npos ? std::string::npos : dot - from);
        if (v->kind != Kind::object)
            return nullptr;
        const JsonValue *next = nullptr;
        for (const auto &m : v->members) {
            if (m.first == name)
                next = &m.second;
        }
        v = next;
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    return v;
}

bool JsonValue::as_u64(uint64_t *out) const
{
    if (kind != Kind::number || text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

bool json_read(const std::string &text, JsonValue *out, size_t *where)
{
    Reader r(text);
    *out = JsonValue();
    bool ok = r.document(out);
    if (where != nullptr)
        *where = r.at();
    return ok;
}
