// The synchronous send of a message object, and the outcome both sends
// hand out. The words of a failed step are the older calls' text and
// warning together ("Sending fails: nng_sendmsg failed: 6"), so that what
// the older calls log reaches the caller instead of standard error.
#include "send.h"

#include "exchange.h"
#include "publish_request.h"

using namespace vantor::client;

namespace vantor::client
{

void tell(const Outcome &o, const ReplyData &data, bool never_sent,
          VantorOutcome *out, char **owned) noexcept
{
    *owned = nullptr;
    out->result = o.result();
    out->service_code = data.service_code;
    unsigned flags = 0;
    if (o.ok())
        flags |= data.ack_flags;
    if (data.properties_dropped)
        flags |= VANTOR_PROPERTIES_DROPPED;
    if (never_sent || (data.service_code != 0 && data.not_published))
        flags |= VANTOR_NOT_PUBLISHED;
    out->flags = flags;

    if (o.ok()) {
        out->text = "";
    } else if (o.line()[0] != '\0') {
        // A step of the library's own.
        *owned = g_strdup_printf("%s: %s", o.text(), o.line());
        out->text = *owned;
    } else if (o.text() != nullptr) {
        // The service's own words, as they stand.
        *owned = g_strdup(o.text());
        out->text = *owned;
    } else if (data.service_code != 0) {
        out->text = "";
    } else {
        out->text = "the broker refused the publication";
    }
}

void tell_failure(const char *step, const char *why, unsigned flags,
                  VantorOutcome *out, char **owned) noexcept
{
    out->result = VANTOR_FAILED;
    out->flags = flags;
    out->service_code = 0;
    *owned = g_strdup_printf("%s: %s", step, why);
    out->text = *owned;
}

} // namespace vantor::client

extern "C" int Vantor_send(Vantor *self, const VantorMessage *msg,
                           VantorOutcome *outcome)
{
    VantorOutcome ignored;
    if (outcome == nullptr)
        outcome = &ignored;
    if (self == nullptr) {
        *outcome = {VANTOR_FAILED, VANTOR_NOT_PUBLISHED, 0,
                    "Bad parameter: self is NULL"};
        return VANTOR_FAILED;
    }
    g_free(self->send_text);
    self->send_text = nullptr;

    ReplyData data;
    auto run = [&]() {
        Msg request;
        Outcome prepared = prepare_send(PublishKind::sync, self, msg, &request);
        if (!prepared.ok())
            return prepared;
        return exchange(self, std::move(request), Request::send, &data);
    };
    Outcome o = run();
    tell(o, data, !data.sent, outcome, &self->send_text);
    return outcome->result;
}
