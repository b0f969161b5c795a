// Captures the library's GLib warnings so that tests can check their exact
// text. Asynchronous publishes log from nng's threads, hence the lock.
#ifndef VANTOR_TESTS_LOG_CAPTURE_H
#define VANTOR_TESTS_LOG_CAPTURE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

class LogCapture
{
  public:
    LogCapture()
    {
        handler_ = g_log_set_handler(nullptr,
                                     GLogLevelFlags(G_LOG_LEVEL_MASK |
                                                    G_LOG_FLAG_FATAL |
                                                    G_LOG_FLAG_RECURSION),
                                     &LogCapture::on_log, this);
    }
    ~LogCapture()
    {
        g_log_remove_handler(nullptr, handler_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

    size_t count(const std::string &line) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto &l : lines_)
            n += l == line;
        return n;
    }

    // Waits until `line` has been logged at least n times.
    bool wait_for(const std::string &line, size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            size_t k = 0;
            for (const auto &l : lines_)
                k += l == line;
            return k >= n;
        });
    }

    // Waits until n lines beginning with prefix have been logged.
    bool
    wait_for_prefix(const std::string &prefix, size_t n = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            size_t k = 0;
            for (const auto &l : lines_)
                k += l.rfind(prefix, 0) == 0;
            return k >= n;
        });
    }

  private:
    static void on_log(const gchar *domain, GLogLevelFlags level,
                       const gchar *message, gpointer data)
    {
        auto *self = static_cast<LogCapture *>(data);
        std::lock_guard<std::mutex> lock(self->mu_);
        // Only warnings of the default domain are the library's.
        if (domain == nullptr && (level & G_LOG_LEVEL_WARNING))
            self->lines_.push_back(message);
        self->cv_.notify_all();
    }

    guint handler_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

#endif
