#include "cause.h"

#include <glib.h>
#include <vantor.h>

namespace
{

// The text Vantor_diagnose gives when its result is `want`, else empty.
std::string diagnosed(int want)
{
    char *text = nullptr; // the library's, ours to g_free
    int result = Vantor_diagnose(&text);
    std::string why = result == want && text != nullptr ? text : "";
    g_free(text);
    return why;
}

} // namespace

std::string socket_cause()
{
    return diagnosed(VANTOR_FAILED);
}

std::string not_allowed_cause()
{
    return diagnosed(VANTOR_REJECTED);
}
