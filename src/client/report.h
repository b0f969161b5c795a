// How client operations end: an Outcome carries the result, the caller's
// error text and the warning that names the failed step, from wherever the
// step failed up to the entry point, where report() turns it into what the
// C API promises (one warning through GLib, a text in *error, a result).
#ifndef VANTOR_CLIENT_REPORT_H
#define VANTOR_CLIENT_REPORT_H

#include <cstdarg>
#include <cstdlib>

#include <glib.h>

#include "vantor.h"

// A warning without a failure value, for the steps of an asynchronous
// publish on nng's threads. Every format begins with "%s", which always
// receives the empty string.
#define VANTOR_WARN(fmt, ...)                                                  \
    g_log(nullptr, G_LOG_LEVEL_WARNING, fmt, "", ##__VA_ARGS__)

namespace vantor::client
{

// Stores a new GLib copy of text through error, if error is non-NULL. The
// text is copied as it stands (it may be the service's own words) and the
// pointer the variable held before is neither read nor freed: it belongs to
// the caller.
inline void set_error(char **error, const char *text) noexcept
{
    if (error != nullptr)
        *error = g_strdup(text);
}

class Outcome
{
  public:
    // VANTOR_OK, or a result that comes without a warning or a text (the
    // broker's refusal).
    explicit Outcome(int result = VANTOR_OK) noexcept : result_(result) {}

    // A failed step: the result, the text for *error (a literal) and the
    // warning, printf-style.
    static Outcome failure(int result, const char *text, const char *fmt,
                           ...) noexcept G_GNUC_PRINTF(3, 4)
    {
        Outcome o(result);
        o.text_ = text;
        va_list ap;
        va_start(ap, fmt);
        g_vsnprintf(o.line_, sizeof(o.line_), fmt, ap);
        va_end(ap);
        return o;
    }

    // An error reply: the result its code maps to, the service's own text
    // (malloc'd, owned from here on; NULL stores none) and the warning.
    static Outcome service_error(int result, char *service_text,
                                 const char *line) noexcept
    {
        Outcome o(result);
        o.owned_ = service_text;
        o.text_ = service_text;
        g_strlcpy(o.line_, line, sizeof(o.line_));
        return o;
    }

    Outcome(Outcome &&other) noexcept
        : result_(other.result_), text_(other.text_), owned_(other.owned_)
    {
        g_strlcpy(line_, other.line_, sizeof(line_));
        other.owned_ = nullptr;
        other.text_ = nullptr;
    }
    Outcome &operator=(Outcome &&) = delete;
    Outcome(const Outcome &) = delete;
    ~Outcome()
    {
        std::free(owned_);
    }

    int result() const noexcept
    {
        return result_;
    }
    bool ok() const noexcept
    {
        return result_ == VANTOR_OK;
    }
    // The caller's text (NULL: none) and the warning ("" for none), for
    // the calls that hand both to the caller instead of logging.
    const char *text() const noexcept
    {
        return text_;
    }
    const char *line() const noexcept
    {
        return line_;
    }

    // The one place an outcome becomes the API's: logs the warning, if
    // any, on this thread, stores the text through error (may be NULL)
    // and returns the result.
    int report(char **error) noexcept
    {
        if (line_[0] != '\0')
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", line_);
        if (text_ != nullptr)
            set_error(error, text_);
        return result_;
    }

  private:
    int result_;
    const char *text_ = nullptr;
    char *owned_ = nullptr;
    char line_[128] = "";
};

} // namespace vantor::client

#endif
