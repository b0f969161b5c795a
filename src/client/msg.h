// An nng message that frees itself, for every message the library holds
// between nng's calls.
#ifndef VANTOR_CLIENT_MSG_H
#define VANTOR_CLIENT_MSG_H

#include <utility>

#include <nng/nng.h>

namespace vantor::client
{

class Msg
{
  public:
    Msg() noexcept = default;
    explicit Msg(nng_msg *msg) noexcept : msg_(msg) {}
    ~Msg()
    {
        reset();
    }
    Msg(Msg &&other) noexcept : msg_(other.release()) {}
    Msg &operator=(Msg &&other) noexcept
    {
        if (this != &other) {
            reset();
            msg_ = other.release();
        }
        return *this;
    }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;

    nng_msg *get() const noexcept
    {
        return msg_;
    }
    explicit operator bool() const noexcept
    {
        return msg_ != nullptr;
    }

    // Hands the message to nng (a send that succeeded owns it).
    nng_msg *release() noexcept
    {
        nng_msg *msg = msg_;
        msg_ = nullptr;
        return msg;
    }

    // Where nng_msg_alloc or nng_recvmsg puts a new message; a message
    // held before is freed first.
    nng_msg **out() noexcept
    {
        reset();
        return &msg_;
    }

    void reset() noexcept
    {
        if (msg_ != nullptr)
            nng_msg_free(msg_);
        msg_ = nullptr;
    }

  private:
    nng_msg *msg_ = nullptr;
};

} // namespace vantor::client

#endif
