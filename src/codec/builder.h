// The one way every serializer builds and hands out a buffer. The builder
// settings decide the bytes on the wire, so they live here and nowhere else.
#ifndef VANTOR_CODEC_BUILDER_H
#define VANTOR_CODEC_BUILDER_H

#include <cstdlib>
#include <cstring>

#include <flatbuffers/flatbuffers.h>

namespace vantor::codec
{

constexpr size_t kInitialSize = 1024;
constexpr size_t kMinAlign = 8;

// Room for the fixed parts of the largest table (root offset, vtable,
// table, length words and padding) when checking caller-supplied sizes
// against FlatBuffers' limit.
constexpr size_t kFixedOverhead = 128;
constexpr size_t kMaxContent = FLATBUFFERS_MAX_BUFFER_SIZE - kFixedOverhead;

// Runs build(fbb), which creates the table's strings and vectors, builds the
// table and returns its offset; finishes the buffer with that table as root
// (no identifier, no size prefix) and hands a malloc'd copy of exactly the
// finished length to the caller through out_buf, who owns it. *out_buf is
// NULL when anything failed, including memory exhaustion in the builder.
template <typename Build>
void serialize_table(void **out_buf, size_t *out_size, Build &&build) noexcept
{
    if (out_buf == nullptr || out_size == nullptr)
        return;
    *out_buf = nullptr;
    try {
        flatbuffers::FlatBufferBuilder fbb(kInitialSize, nullptr, false,
                                           kMinAlign);
        fbb.ForceDefaults(false);
        fbb.DedupVtables(true);
        fbb.Finish(build(fbb));

        size_t size = fbb.GetSize();
        void *out = std::malloc(size);
        if (out == nullptr) {
            *out_size = 0;
            return;
        }
        std::memcpy(out, fbb.GetBufferPointer(), size);
        *out_buf = out;
        *out_size = size;
    } catch (...) {
        *out_buf = nullptr;
        *out_size = 0;
    }
}

// A strdup copy of a string field; an absent string reads as "" so that
// callers never have to tell absent from empty. NULL only when out of
// memory.
inline char *copy_string(const flatbuffers::String *s) noexcept
{
    return strdup(s != nullptr ? s->c_str() : "");
}

} // namespace vantor::codec

#endif
