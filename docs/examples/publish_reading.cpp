// The C example's program in C++: the library's objects held by
// std::unique_ptr, the outcomes of asynchronous sends collected through
// std::promise, and a retry only where the outcome says it is safe.
//
// Build:
//   c++ -std=c++17 publish_reading.cpp $(pkg-config --cflags --libs vantor)
// Exit status: 0 when every message was acknowledged, 1 otherwise.
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <vantor.h>

namespace
{

struct HandleDeleter {
    void operator()(Vantor *v) const
    {
        Vantor_delete(v);
    }
};
struct MessageDeleter {
    void operator()(VantorMessage *m) const
    {
        Vantor_message_free(m);
    }
};
using Handle = std::unique_ptr<Vantor, HandleDeleter>;
using Message = std::unique_ptr<VantorMessage, MessageDeleter>;

// The library's text of a failed setter, taken over and released.
std::string take(char *error)
{
    std::string text = error != nullptr ? error : "no memory";
    g_free(error);
    return text;
}

// What a callback hands back: the outcome, its text copied (it is valid
// only during the callback).
struct Result {
    int result;
    unsigned flags;
    std::string text;
};

void on_outcome(const VantorOutcome *outcome, void *user_data)
{
    static_cast<std::promise<Result> *>(user_data)->set_value(
        {outcome->result, outcome->flags, outcome->text});
}

Message reading(const std::string &value, std::string *why)
{
    Message m(Vantor_message_new("meters/7/power", value.data(), value.size()));
    char *error = nullptr;
    if (!m) {
        *why = "no memory";
        return nullptr;
    }
    if (Vantor_message_set_qos(m.get(), 1, &error) != VANTOR_OK ||
        Vantor_message_set_expiry(m.get(), 60, &error) != VANTOR_OK ||
        Vantor_message_set_content_type(m.get(), "text/plain", &error) !=
            VANTOR_OK ||
        Vantor_message_add_user_property(m.get(), "serial", "A17", &error) !=
            VANTOR_OK) {
        *why = take(error);
        return nullptr;
    }
    return m;
}

} // namespace

int main()
{
    Handle v(Vantor_new());
    char *error = nullptr;
    if (Vantor_init(v.get(), &error) != VANTOR_OK) {
        char *why = nullptr;
        Vantor_diagnose(&why);
        std::fprintf(stderr, "%s: %s\n", take(error).c_str(),
                     take(why).c_str());
        return 1;
    }

    std::string why;
    Message m = reading("230.5", &why);
    if (!m) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    // Ten sends in flight; each promise is kept until its callback ran.
    std::vector<std::promise<Result>> promises(10);
    std::vector<std::future<Result>> futures;
    for (auto &p : promises) {
        if (Vantor_send_async(v.get(), m.get(), on_outcome, &p, &error) !=
            VANTOR_OK) {
            std::fprintf(stderr, "not started: %s\n", take(error).c_str());
            error = nullptr;
            continue;
        }
        futures.push_back(p.get_future());
    }

    int failed = futures.size() == promises.size() ? 0 : 1;
    for (auto &f : futures) {
        Result r = f.get();
        if (r.result == VANTOR_OK)
            continue;
        // Sending again cannot make a duplicate only where nothing was
        // published.
        if (r.flags & VANTOR_NOT_PUBLISHED) {
            VantorOutcome again;
            if (Vantor_send(v.get(), m.get(), &again) == VANTOR_OK)
                continue;
            r.text = again.text;
        }
        std::fprintf(stderr, "reading: %s\n", r.text.c_str());
        failed = 1;
    }
    return failed;
}
