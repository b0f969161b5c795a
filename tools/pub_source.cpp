/*
 * Yields payloads one by one: open() loads a whole payload or only notes that lines are wanted,
 * and next() then hands out that payload repeat_ times or reads another line. open() has to come
 * first, since it sets the mode and the count.
 */
#include "pub_source.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

namespace
{

bool read_all(std::FILE *in, std::string *out)
{
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        out->append(chunk, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart.
    return std::ferror(in) == 0;
}

} // namespace

PayloadSource::~PayloadSource()
{
    std::free(line_);
}

bool PayloadSource::open(const PubOptions &options, std::string *why)
{
    repeat_ = options.repeat;
    switch (options.source) {
    case PubSource::message:
        whole_ = options.message;
        return true;
    case PubSource::empty:
        return true;
    case PubSource::stdin_lines:
        lines_ = true;
        return true;
    case PubSource::stdin_whole:
        if (read_all(stdin, &whole_))
            return true;
        *why =
            std::string("cannot read standard input: ") + std::strerror(errno);
        return false;
    case PubSource::file: {
        char *contents = nullptr;
        gsize length = 0;
        GError *error = nullptr;
        if (!g_file_get_contents(options.file.c_str(), &contents, &length,
                                 &error)) {
            *why = error->message;
            g_error_free(error);
            return false;
        }
        // The length is passed because the file may hold zero bytes, at which a plain assignment
        // would stop.
        whole_.assign(contents, length);
        g_free(contents);
        return true;
    }
    }
    return false;
}

bool PayloadSource::next(std::string_view *payload)
{
    if (!lines_) {
        if (repeat_ == 0)
            return false;
        // numbered() reads this countdown too, so it has to be asked after open() and before the
        // first next(): with --repeat 2 it is true, but false after one call.
        repeat_--;
        *payload = whole_;
        return true;
    }
    ssize_t n = getline(&line_, &line_size_, stdin);
    if (n < 0) {
        if (std::ferror(stdin) != 0)
            read_error_ = std::string("cannot read standard input: ") +
                          std::strerror(errno);
        return false;
    }
    // A last line without its newline is a message all the same.
    if (n > 0 && line_[n - 1] == '\n')
        n--;
    *payload = std::string_view(line_, size_t(n));
    return true;
}
