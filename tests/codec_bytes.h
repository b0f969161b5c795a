// Small helpers shared by the tests that look at encoded buffers.
#ifndef VANTOR_TESTS_CODEC_BYTES_H
#define VANTOR_TESTS_CODEC_BYTES_H

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Runs a serializer and takes its output into a vector, freeing the C-heap
// buffer. An empty vector means the serializer handed out NULL.
inline Bytes build(const std::function<void(void **, size_t *)> &serialize)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize(&buf, &size);
    if (buf == nullptr)
        return {};
    Bytes out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
    free(buf);
    return out;
}

inline std::string hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

#endif
