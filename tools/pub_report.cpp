#include "pub_report.h"

#include <cstdio>

#include <vantor.h>

#include "result_name.h"

void PubReport::outcome(size_t number, int result, const char *text) const
{
    if (verbose_) {
        if (numbered_)
            std::printf("message %zu: %s\n", number, result_name(result));
        else
            std::printf("%s\n", result_name(result));
        std::fflush(stdout);
    }
    if (result == VANTOR_OK || quiet_)
        return;
    if (numbered_)
        std::fprintf(stderr, "vantor-pub: message %zu: ", number);
    else
        std::fputs("vantor-pub: ", stderr);
    if (text != nullptr)
        std::fprintf(stderr, "%s: %s\n", result_name(result), text);
    else
        std::fprintf(stderr, "%s\n", result_name(result));
}

void PubReport::failure(int result, const char *text) const
{
    if (quiet_)
        return;
    std::fprintf(stderr, "vantor-pub: %s: %s\n", result_name(result), text);
}

void PubReport::cause(const std::string &why) const
{
    if (quiet_ || why.empty())
        return;
    std::fprintf(stderr, "vantor-pub: %s\n", why.c_str());
}
