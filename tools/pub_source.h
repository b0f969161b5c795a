// The payloads vantor-pub sends, in order: one payload (-m, -f, -s, -n)
// --repeat times, or one per line of standard input (-l), read as they are
// needed so that a long stream is never held in memory.
#ifndef VANTOR_TOOLS_PUB_SOURCE_H
#define VANTOR_TOOLS_PUB_SOURCE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "pub_options.h"

class PayloadSource
{
  public:
    PayloadSource() = default;
    ~PayloadSource();
    PayloadSource(const PayloadSource &) = delete;
    PayloadSource &operator=(const PayloadSource &) = delete;

    // Reads what has to be read up front (the file, or all of stdin).
    // Returns false with *why set when that fails.
    bool open(const PubOptions &options, std::string *why);

    // The next payload, valid until the next call; false at the end, or
    // when reading a line failed (then read_error() says why).
    bool next(std::string_view *payload);

    // Empty unless reading standard input line by line failed.
    const std::string &read_error() const
    {
        return read_error_;
    }

    // Messages shown with their number: more than one may be sent.
    bool numbered() const
    {
        return lines_ || repeat_ > 1;
    }

  private:
    bool lines_ = false;
    std::string whole_;    // the one payload, unless lines_
    long repeat_ = 1;      // how often whole_ is still to be handed out
    char *line_ = nullptr; // getline's buffer, ours to free()
    size_t line_size_ = 0;
    std::string read_error_;
};

#endif
