// The MQTT 5 properties of a publication from the request to
// libmosquitto's list: what is refused and why, what is encoded and sent,
// and what damaged bytes do; and the reply bodies that tell a client
// whether anything was published and whether the properties were sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "harness.h"
#include "properties.h"
#include "publication.h"
#include "reply.h"
#include "vantor.h"
#include "vantor_messages_generated.h"
#include "verify.h"
#include "wire.h"

using namespace vantord;
namespace wire = vantor::wire;

namespace
{

constexpr size_t kMaxPayload = 1 << 20;

// What publication_read says of body; on success the encoded properties
// in *props.
const char *read(const vt::Bytes &body, std::string *props,
                 Publication *pub = nullptr)
{
    Publication ignored;
    // Copied to 4-byte aligned memory, as the request handler reads it.
    std::vector<uint32_t> aligned(body.size() / 4 + 1);
    std::memcpy(aligned.data(), body.data(), body.size());
    const char *bad = publication_read(aligned.data(), body.size(), kMaxPayload,
                                       pub != nullptr ? pub : &ignored, props);
    if (pub != nullptr && bad == nullptr && pub->props != nullptr) {
        EXPECT_EQ(pub->props, props->data()) << "points into *props";
    }
    return bad;
}

vt::Props full()
{
    vt::Props p;
    p.expiry_s = 600;
    p.payload_utf8 = true;
    p.content_type = "text/plain";
    p.response_topic = "replies/7";
    p.correlation_data = {0, 1, 0, 2};
    p.user = {{"z", "1"}, {"a", "2"}, {"z", "3"}, {"", ""}, {"k", "last"}};
    return p;
}

// A PubMsg with a response topic that is present and empty, which the
// harness's builder leaves out.
vt::Bytes empty_response_topic()
{
    flatbuffers::FlatBufferBuilder fbb;
    auto topic = fbb.CreateString("t");
    auto rt = fbb.CreateString("");
    wire::PubMsgBuilder b(fbb);
    b.add_topic(topic);
    b.add_response_topic(rt);
    fbb.Finish(b.Finish());
    return vt::Bytes(fbb.GetBufferPointer(),
                     fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(PublicationProperties, WhatTheBrokerWouldRefuseIsRefusedByName)
{
    const std::string longest(65535, 'a'), too_long(65536, 'a');
    auto with = [](void (*set)(vt::Props &)) {
        vt::Props p;
        set(p);
        return p;
    };
    std::vector<std::pair<std::string, std::string>> many(32, {"n", "v"});
    struct Case {
        const char *name;
        vt::Bytes body;
        const char *says; // NULL: accepted
    };
    const vt::Bytes text = {'a', '\n', '\0', 0xc3, 0xa9};
    const Case cases[] = {
        {"content type too long", vt::pubmsg("t", {}, 1, with([](vt::Props &p) {
                                                 p.content_type =
                                                     std::string(65536, 'a');
                                             })),
         "invalid content type: longer than 65535 bytes"},
        {"content type of the longest",
         vt::pubmsg("t", {}, 1,
                    [&] {
                        vt::Props p;
                        p.content_type = longest;
                        return p;
                    }()),
         nullptr},
        {"content type with a NUL",
         vt::pubmsg("t", {}, 1, with([](vt::Props &p) {
                        p.content_type = std::string("a\0b", 3);
                    })),
         "invalid content type: contains a NUL byte"},
        {"content type not UTF-8",
         vt::pubmsg("t", {}, 1,
                    with([](vt::Props &p) { p.content_type = "\xc3\x28"; })),
         "invalid content type: not valid UTF-8"},
        {"content type with a control character",
         vt::pubmsg("t", {}, 1,
                    with([](vt::Props &p) { p.content_type = "a\x01"; })),
         "invalid content type: not valid UTF-8"},
        {"response topic empty", empty_response_topic(),
         "invalid response topic: empty"},
        {"response topic with a wildcard",
         vt::pubmsg("t", {}, 1,
                    with([](vt::Props &p) { p.response_topic = "r/+/x"; })),
         "invalid response topic: wildcards '+' and '#' are not allowed"},
        {"response topic not UTF-8",
         vt::pubmsg("t", {}, 1,
                    with([](vt::Props &p) { p.response_topic = "r/\xff"; })),
         "invalid response topic: not valid UTF-8"},
        {"correlation data too long",
         vt::pubmsg("t", {}, 1,
                    [&] {
                        vt::Props p;
                        p.correlation_data.assign(65536, 7);
                        return p;
                    }()),
         "invalid correlation data: longer than 65535 bytes"},
        {"32 user properties",
         vt::pubmsg("t", {}, 1,
                    [&] {
                        vt::Props p;
                        p.user = many;
                        return p;
                    }()),
         nullptr},
        {"33 user properties",
         vt::pubmsg("t", {}, 1,
                    [&] {
                        vt::Props p;
                        p.user = many;
                        p.user.emplace_back("one", "more");
                        return p;
                    }()),
         "invalid user properties: more than 32"},
        {"user property name too long",
         vt::pubmsg("t", {}, 1,
                    [&] {
                        vt::Props p;
                        p.user = {{"ok", "ok"}, {too_long, "v"}};
                        return p;
                    }()),
         "invalid user property: a name longer than 65535 bytes"},
        {"user property name with a NUL",
         vt::pubmsg("t", {}, 1, with([](vt::Props &p) {
                        p.user = {{std::string("n\0", 2), "v"}};
                    })),
         "invalid user property: a name contains a NUL byte"},
        {"user property value not UTF-8",
         vt::pubmsg("t", {}, 1, with([](vt::Props &p) {
                        p.user = {{"n", "\xed\xa0\x80"}};
                    })),
         "invalid user property: a value is not valid UTF-8"},
        {"user property value too long",
         vt::pubmsg("t", {}, 1,
                    [&] {
                        vt::Props p;
                        p.user = {{"n", too_long}};
                        return p;
                    }()),
         "invalid user property: a value longer than 65535 bytes"},
        {"payload marked UTF-8 that is not",
         vt::pubmsg("t", {'a', 0xc3, 0x28}, 1,
                    with([](vt::Props &p) { p.payload_utf8 = true; })),
         "invalid payload: marked as UTF-8 but not valid UTF-8"},
        {"payload marked UTF-8 with a NUL and a newline",
         vt::pubmsg("t", text, 1,
                    with([](vt::Props &p) { p.payload_utf8 = true; })),
         nullptr},
        {"payload not UTF-8 and not marked", vt::pubmsg("t", {0xff}, 1, {}),
         nullptr},
        {"the topic is checked first",
         vt::pubmsg("a/#", {}, 1,
                    with([](vt::Props &p) { p.content_type = "\xff"; })),
         "invalid topic: wildcards '+' and '#' cannot be published to"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string props;
        const char *bad = read(c.body, &props);
        if (c.says == nullptr) {
            EXPECT_EQ(bad, nullptr) << bad;
        } else {
            EXPECT_STREQ(bad, c.says);
        }
    }
}

// Encoded once, the properties come out of libmosquitto's list as they
// went in, the user properties in their order, with the expiry the caller
// gives in place of the one asked for; a four-field request has none.
TEST(PublicationProperties, GoIntoTheListAsTheyCame)
{
    std::string props;
    Publication pub;
    ASSERT_EQ(read(vt::pubmsg("t", {'x'}, 1, full()), &props, &pub), nullptr);
    ASSERT_NE(pub.props, nullptr);
    EXPECT_EQ(pub.props_len, props.size());
    EXPECT_EQ(props[0], static_cast<char>(kPropsVersion));
    EXPECT_EQ(props_expiry(props), 600u);

    for (uint32_t expiry : {0u, 42u}) {
        SCOPED_TRACE(expiry);
        mosquitto_property *list = nullptr;
        ASSERT_EQ(props_to_list(props, expiry, &list), MOSQ_ERR_SUCCESS);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(mosquitto_property_check_all(CMD_PUBLISH, list),
                  MOSQ_ERR_SUCCESS);
        vt::Props want = full();
        want.expiry_s = expiry;
        vt::Props got = vt::props_of(list);
        EXPECT_TRUE(got == want);
        EXPECT_EQ(got.user, want.user);
        mosquitto_property_free_all(&list);
    }

    // Expiry alone, and nothing at all.
    vt::Props expiry_only;
    expiry_only.expiry_s = 5;
    ASSERT_EQ(read(vt::pubmsg("t", {}, 0, expiry_only), &props), nullptr);
    EXPECT_EQ(props_expiry(props), 5u);
    for (const vt::Bytes &plain :
         {vt::pubmsg("t", {'x'}, 2, true), vt::pubmsg("t", {'x'}, 2, {})}) {
        ASSERT_EQ(read(plain, &props, &pub), nullptr);
        EXPECT_EQ(pub.props, nullptr);
        EXPECT_EQ(pub.props_len, 0u);
    }
    mosquitto_property *list = nullptr;
    EXPECT_EQ(props_to_list(std::string(), 0, &list), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(props_expiry(std::string()), 0u);
}

// Bytes read back from a damaged store row are refused, never read past
// their end: every cut of a good encoding, another version, an unknown
// property.
TEST(PublicationProperties, DamagedBytesAreRefused)
{
    std::string good;
    ASSERT_EQ(read(vt::pubmsg("t", {'x'}, 1, full()), &good), nullptr);
    size_t refused = 0;
    for (size_t cut = 1; cut < good.size(); cut++) {
        // A copy of its own size, so that a read past it is caught.
        std::string bytes(good, 0, cut);
        bytes.shrink_to_fit();
        mosquitto_property *list = nullptr;
        int rc = props_to_list(bytes, 0, &list);
        if (rc != MOSQ_ERR_SUCCESS) {
            EXPECT_EQ(rc, MOSQ_ERR_MALFORMED_PACKET) << cut;
            EXPECT_EQ(list, nullptr) << cut;
            refused++;
        }
        mosquitto_property_free_all(&list);
    }
    EXPECT_GT(refused, good.size() / 2);
    std::string last_cut(good, 0, good.size() - 1);
    mosquitto_property *list = nullptr;
    EXPECT_EQ(props_to_list(last_cut, 0, &list), MOSQ_ERR_MALFORMED_PACKET);

    std::string other_version = good;
    other_version[0] = static_cast<char>(kPropsVersion + 1);
    std::string unknown = good + "\x7f";
    std::string nul_in_string =
        std::string(1, static_cast<char>(kPropsVersion)) +
        std::string("\x03\x00\x03"
                    "a\0b",
                    6);
    for (const std::string &bad : {other_version, unknown, nul_in_string}) {
        EXPECT_EQ(props_to_list(bad, 9, &list), MOSQ_ERR_MALFORMED_PACKET);
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(props_expiry(other_version), 0u);
}

// ------------------------------------------------------------- the replies

struct Decoded {
    int16_t code = -1;
    std::string text;
    bool not_published = false;
    bool ack = false, stored = false, dropped = false;
};

Decoded decode(const Body &b)
{
    Decoded d;
    if (b.type() == wire::kTypeError) {
        EXPECT_TRUE(vantor::codec::verify_errmsg(b.data(), b.size()));
        auto m = flatbuffers::GetRoot<wire::ErrMsg>(b.data());
        d.code = m->code();
        d.text = m->message() != nullptr ? m->message()->str() : "";
        d.not_published = m->not_published();
    } else {
        EXPECT_EQ(b.type(), wire::kTypePuback);
        EXPECT_TRUE(vantor::codec::verify_pubackmsg(b.data(), b.size()));
        auto m = flatbuffers::GetRoot<wire::PubAckMsg>(b.data());
        d.ack = m->ack();
        d.stored = m->stored();
        d.dropped = m->properties_dropped();
    }
    return d;
}

std::string bytes_of(const Body &b)
{
    return std::string(static_cast<const char *>(b.data()), b.size());
}

// not_published follows from the kind of answer, whatever its code and
// text; without it the body is the codec's, byte for byte.
TEST(Replies, NotPublishedFollowsTheKindOfAnswer)
{
    struct Case {
        Outcome outcome;
        int16_t code;
        bool not_published;
    };
    const Case cases[] = {
        {Outcome::not_connected, wire::kErrNotConnected, true},
        {Outcome::invalid, wire::kErrInvalid, true},
        {Outcome::overloaded, wire::kErrUnconfirmed, true},
        {Outcome::withdrawn, wire::kErrUnconfirmed, true},
        {Outcome::withdrawn, wire::kErrNotConnected, true},
        {Outcome::not_allowed, wire::kErrNotAllowed, true},
        {Outcome::store_full, wire::kErrUnconfirmed, true},
        {Outcome::not_stored, wire::kErrUnconfirmed, true},
        {Outcome::not_stored, wire::kErrNotConnected, true},
        {Outcome::unconfirmed, wire::kErrUnconfirmed, false},
        {Outcome::lost, wire::kErrUnconfirmed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        Body b = Body::answer(Answer::error(c.code, "the text", c.outcome));
        Decoded d = decode(b);
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.text, "the text");
        EXPECT_EQ(d.not_published, c.not_published);
        EXPECT_EQ(nothing_published(c.outcome), c.not_published);
        if (!c.not_published) {
            void *want = nullptr;
            size_t size = 0;
            serialize_errmsg(c.code, "the text", &want, &size);
            EXPECT_EQ(bytes_of(b),
                      std::string(static_cast<char *>(want), size));
            std::free(want);
        }
    }
    // By code alone, as for requests that are not publications: 3 says
    // nothing either way.
    for (int16_t code : {wire::kErrNotConnected, wire::kErrInvalid,
                         wire::kErrUnconfirmed, wire::kErrNotAllowed})
        EXPECT_EQ(decode(Body::error(code, "t")).not_published,
                  code != wire::kErrUnconfirmed)
            << code;
    for (Outcome o :
         {Outcome::confirmed, Outcome::refused_by_broker, Outcome::stored})
        EXPECT_FALSE(nothing_published(o));
}

// Each acknowledgement says whether the properties were dropped; those
// that do not are the codec's bodies, byte for byte.
TEST(Replies, AcknowledgementsSayWhenThePropertiesWereDropped)
{
    for (bool dropped : {false, true}) {
        const Answer answers[] = {Answer::acknowledged(false),
                                  Answer::acknowledged(true), Answer::kept()};
        for (Answer a : answers) {
            SCOPED_TRACE(std::to_string(a.ack) + std::to_string(a.stored) +
                         std::to_string(dropped));
            a.props_dropped = dropped;
            Body b = Body::answer(a);
            Decoded d = decode(b);
            EXPECT_EQ(d.ack, a.ack);
            EXPECT_EQ(d.stored, a.stored);
            EXPECT_EQ(d.dropped, dropped);
            if (!dropped) {
                void *want = nullptr;
                size_t size = 0;
                serialize_pubackmsg_ex(a.ack, a.stored, &want, &size);
                EXPECT_EQ(bytes_of(b),
                          std::string(static_cast<char *>(want), size));
                std::free(want);
            }
        }
    }
}

} // namespace
