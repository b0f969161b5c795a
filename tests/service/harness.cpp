#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nng/protocol/reqrep0/req.h>

#include "vantor.h"
#include "vantor_messages_generated.h"
#include "verify.h"

namespace vt
{

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()> &cond, milliseconds bound)
{
    auto until = Clock::now() + bound;
    for (;;) {
        if (cond())
            return true;
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// ---------------------------------------------------------------- files

TempDir::TempDir()
{
    char tmpl[] = "/tmp/vantord-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

std::string TempDir::write(const std::string &name,
                           const std::string &text) const
{
    std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string TempDir::write(const std::string &name, const std::string &text,
                           mode_t mode) const
{
    std::string path = write(name, text);
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path);
    return path;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long status_kb(pid_t pid, const char *key)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtol(s.c_str() + at + std::strlen(key), nullptr, 10);
}

// ---------------------------------------------------------------- processes

Child::~Child()
{
    if (running()) {
        signal(SIGCONT);
        signal(SIGKILL);
        wait();
    }
}

void Child::start(const std::vector<std::string> &argv, const std::string &log,
                  const std::vector<std::string> &env)
{
    // Everything the child needs is prepared before fork: between fork and
    // exec a threaded parent's child may only make async-signal-safe calls.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    auto name_of = [](const std::string &entry) {
        return entry.substr(0, entry.find('='));
    };
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++) {
        bool replaced = false;
        for (const std::string &x : env)
            replaced = replaced || name_of(x) == name_of(*e);
        if (!replaced)
            envp.push_back(*e);
    }
    for (const std::string &x : env) {
        if (x.find('=') != std::string::npos)
            envp.push_back(const_cast<char *>(x.c_str()));
    }
    envp.push_back(nullptr);
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A group of its own, whose link to the session is the test
        // process: when the group the test runs in is orphaned (the shell
        // that started ctest exits), the kernel's SIGHUP and SIGCONT to it
        // do not resume a child the test stopped.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid); // whichever of the two runs first
    pid_ = pid;
    status_ = -1;
}

bool Child::running()
{
    if (pid_ < 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    status_ = status;
    pid_ = -1;
    return false;
}

int Child::wait(milliseconds bound)
{
    eventually([this] { return !running(); }, bound);
    return pid_ < 0 ? status_ : -1;
}

void Child::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

int exit_code(int status)
{
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ---------------------------------------------------------------- broker

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        throw std::runtime_error("cannot find a free port");
    close(fd);
    return ntohs(sa.sin_port);
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

namespace
{

void mosquitto_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

Mosquitto::Mosquitto(const std::string &extra) : extra_(extra)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        port_ = free_port();
        if (try_start())
            return;
    }
    throw std::runtime_error("mosquitto does not start: " +
                             read_file(dir_.file("mosquitto.log")));
}

Mosquitto::~Mosquitto()
{
    stop();
}

bool Mosquitto::try_start()
{
    // A broker started as root drops to the user named here; naming the
    // user we run as keeps it where it is.
    struct passwd *pw = getpwuid(geteuid());
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "persistence false\n" + "user " +
                       (pw != nullptr ? pw->pw_name : "root") + "\n";
    if (extra_.find("allow_anonymous") == std::string::npos)
        conf += "allow_anonymous true\n";
    conf += extra_;
    std::string path = dir_.write("mosquitto.conf", conf);

    child_.start({MOSQUITTO_PATH, "-c", path}, dir_.file("mosquitto.log"));
    bool up = eventually([this] { return !child_.running() || accepts(port_); },
                         milliseconds(10000));
    return up && child_.running();
}

void Mosquitto::start()
{
    for (int attempt = 0; attempt < 50; attempt++) {
        if (try_start())
            return;
        std::this_thread::sleep_for(milliseconds(100));
    }
    throw std::runtime_error("mosquitto does not restart on port " +
                             std::to_string(port_));
}

void Mosquitto::stop()
{
    resume();
    child_.signal(SIGTERM);
    child_.wait();
}

void Mosquitto::pause()
{
    child_.signal(SIGSTOP);
    paused_ = true;
}

void Mosquitto::resume()
{
    if (!paused_)
        return;
    child_.signal(SIGCONT);
    paused_ = false;
}

// ---------------------------------------------------------------- vantord

std::vector<std::string> vantord_argv(const std::vector<std::string> &args,
                                      const TempDir &dir)
{
    std::vector<std::string> argv = {VANTORD_PATH};
    bool has_config = false;
    for (const std::string &a : args)
        has_config = has_config || a.rfind("--config", 0) == 0;
    if (!has_config)
        argv.push_back("--config=" + dir.write("empty.conf", ""));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace
{

bool dials(const std::string &url)
{
    nng_socket s;
    if (nng_req0_open(&s) != 0)
        return false;
    int rv = nng_dial(s, url.c_str(), nullptr, 0);
    nng_close(s);
    return rv == 0;
}

} // namespace

Vantord::Vantord(const std::vector<std::string> &args, const std::string &url,
                 const std::vector<std::string> &env)
{
    log_ = dir_.file("vantord.log");
    std::vector<std::string> argv = vantord_argv(args, dir_);
    child_.start(argv, log_, env);
    if (!eventually([&] { return !child_.running() || dials(url); }) ||
        !child_.running())
        throw std::runtime_error("vantord does not listen on " + url + ": " +
                                 log());
}

Vantord::~Vantord()
{
    if (!stopped_)
        stop();
}

int Vantord::stop()
{
    stopped_ = true;
    child_.signal(SIGTERM);
    return exit_code(child_.wait());
}

// ---------------------------------------------------------------- messages

Reply decode(int type, const Bytes &body)
{
    using namespace vantor::codec;
    Reply r;
    r.type = type;
    const void *b = body.data();
    size_t n = body.size();
    switch (type) {
    case kPuback:
        if (verify_pubackmsg(b, n)) {
            deserialize_pubackmsg_ex(b, &r.ack, &r.stored);
            r.props_dropped = flatbuffers::GetRoot<vantor::wire::PubAckMsg>(b)
                                  ->properties_dropped();
        }
        break;
    case kError:
        if (verify_errmsg(b, n)) {
            char *text = nullptr;
            deserialize_errmsg(b, &r.code, &text);
            r.text = text != nullptr ? text : "";
            free(text);
            r.not_published =
                flatbuffers::GetRoot<vantor::wire::ErrMsg>(b)->not_published();
        }
        break;
    case kStatus:
        if (verify_statusmsg(b, n))
            deserialize_statusmsg(b, &r.flag1, &r.flag2);
        break;
    case kStats:
    case kDeadLetters:
        r.text.assign(body.begin(), body.end());
        break;
    default:
        break;
    }
    return r;
}

Bytes pubmsg(const std::string &topic, const Bytes &payload, int qos,
             bool retain)
{
    void *buf = nullptr;
    size_t size = 0;
    serialize_pubmsg(topic.c_str(), payload.data(), payload.size(), qos, retain,
                     &buf, &size);
    if (buf == nullptr)
        throw std::runtime_error("serialize_pubmsg failed");
    Bytes out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
    free(buf);
    return out;
}

Bytes pubmsg(const std::string &topic, const Bytes &payload, int qos,
             const Props &props)
{
    namespace w = vantor::wire;
    flatbuffers::FlatBufferBuilder fbb;
    auto t = fbb.CreateString(topic);
    auto p = fbb.CreateVector(payload);
    flatbuffers::Offset<flatbuffers::String> ct, rt;
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> cd;
    flatbuffers::Offset<
        flatbuffers::Vector<flatbuffers::Offset<w::UserProperty>>>
        up;
    if (!props.content_type.empty())
        ct = fbb.CreateString(props.content_type);
    if (!props.response_topic.empty())
        rt = fbb.CreateString(props.response_topic);
    if (!props.correlation_data.empty())
        cd = fbb.CreateVector(props.correlation_data);
    if (!props.user.empty()) {
        std::vector<flatbuffers::Offset<w::UserProperty>> v;
        for (const auto &u : props.user)
            v.push_back(w::CreateUserProperty(fbb, fbb.CreateString(u.first),
                                              fbb.CreateString(u.second)));
        up = fbb.CreateVector(v);
    }
    w::PubMsgBuilder b(fbb);
    b.add_topic(t);
    b.add_payload(p);
    b.add_qos(static_cast<int16_t>(qos));
    if (props.expiry_s != 0)
        b.add_expiry(props.expiry_s);
    if (!ct.IsNull())
        b.add_content_type(ct);
    if (!rt.IsNull())
        b.add_response_topic(rt);
    if (!cd.IsNull())
        b.add_correlation_data(cd);
    if (!up.IsNull())
        b.add_user_properties(up);
    if (props.payload_utf8)
        b.add_payload_utf8(true);
    fbb.Finish(b.Finish());
    return Bytes(fbb.GetBufferPointer(),
                 fbb.GetBufferPointer() + fbb.GetSize());
}

Bytes frame(const Bytes &body, uint16_t type)
{
    Bytes out = body;
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type & 0xff));
    return out;
}

// ---------------------------------------------------------------- client

Client::Client(const std::string &url, milliseconds recv_timeout)
{
    if (nng_req0_open(&sock_) != 0)
        throw std::runtime_error("nng_req0_open failed");
    nng_socket_set_ms(sock_, NNG_OPT_REQ_RESENDTIME, 1000);
    nng_socket_set_ms(sock_, NNG_OPT_SENDTIMEO, 3000);
    nng_socket_set_ms(sock_, NNG_OPT_RECVTIMEO,
                      static_cast<nng_duration>(recv_timeout.count()));
    nng_socket_set_size(sock_, NNG_OPT_RECVMAXSZ, 0);
    int rv = nng_dial(sock_, url.c_str(), nullptr, 0);
    if (rv != 0) {
        nng_close(sock_);
        throw std::runtime_error("cannot dial " + url + ": " +
                                 nng_strerror(rv));
    }
}

Client::~Client()
{
    nng_close(sock_);
}

Reply Client::request(const Bytes &message)
{
    Reply r;
    nng_msg *msg = nullptr;
    if ((r.error = nng_msg_alloc(&msg, 0)) != 0)
        return r;
    nng_msg_append(msg, message.data(), message.size());
    if ((r.error = nng_sendmsg(sock_, msg, 0)) != 0) {
        nng_msg_free(msg);
        return r;
    }
    if ((r.error = nng_recvmsg(sock_, &msg, 0)) != 0)
        return r;
    return decode_msg(msg);
}

Reply decode_msg(nng_msg *msg)
{
    Reply r;
    uint16_t type = 0;
    if (nng_msg_chop_u16(msg, &type) != 0) {
        r.type = -2;
    } else {
        auto *p = static_cast<uint8_t *>(nng_msg_body(msg));
        r = decode(type, Bytes(p, p + nng_msg_len(msg)));
    }
    nng_msg_free(msg);
    return r;
}

Reply Client::publish(const std::string &topic, const Bytes &payload, int qos,
                      bool retain)
{
    return request(frame(pubmsg(topic, payload, qos, retain), kPublish));
}

Reply Client::publish(const std::string &topic, const Bytes &payload, int qos,
                      const Props &props)
{
    return request(frame(pubmsg(topic, payload, qos, props), kPublish));
}

Reply Client::status()
{
    return request(frame({}, kStatus));
}

Reply Client::stats()
{
    return request(frame({}, kStats));
}

Reply Client::dead_letters(const std::string &command)
{
    return request(frame(Bytes(command.begin(), command.end()), kDeadLetters));
}

bool wait_connected(bool connected, milliseconds bound)
{
    Client c(kServiceUrl, milliseconds(3000));
    return eventually(
        [&] {
            Reply r = c.status();
            return r.type == kStatus && r.flag1 == connected;
        },
        bound);
}

// ---------------------------------------------------------------- subscriber

Subscriber::Subscriber(int port, const std::string &topic,
                       const std::string &user, const std::string &pw,
                       bool mqtt5)
{
    mosquitto_init_once();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr)
        throw std::runtime_error("mosquitto_new failed");
    if (mqtt5) {
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                             MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(mosq_, on_message_v5);
    } else {
        mosquitto_message_callback_set(mosq_, on_message);
    }
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    if (!user.empty())
        mosquitto_username_pw_set(mosq_, user.c_str(), pw.c_str());
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 2) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the subscriber cannot connect");
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kLongWait, [this] { return subscribed_; }))
        throw std::runtime_error("the subscription was not confirmed");
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::on_message(struct mosquitto *, void *obj,
                            const struct mosquitto_message *m)
{
    static_cast<Subscriber *>(obj)->keep(m, Props());
}

Props props_of(const mosquitto_property *props)
{
    Props got;
    mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                  &got.expiry_s, false);
    uint8_t format = 0;
    mosquitto_property_read_byte(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR,
                                 &format, false);
    got.payload_utf8 = format == 1;
    char *text = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &text,
                                       false) != nullptr) {
        got.content_type = text;
        free(text);
    }
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &text,
                                       false) != nullptr) {
        got.response_topic = text;
        free(text);
    }
    void *data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data,
                                       &len, false) != nullptr) {
        auto *d = static_cast<uint8_t *>(data);
        got.correlation_data.assign(d, d + len);
        free(data);
    }
    // Each user property in turn, in the order they came.
    char *name = nullptr, *value = nullptr;
    const mosquitto_property *p = mosquitto_property_read_string_pair(
        props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
    while (p != nullptr) {
        got.user.emplace_back(name, value);
        free(name);
        free(value);
        p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY,
                                                &name, &value, true);
    }
    return got;
}

void Subscriber::on_message_v5(struct mosquitto *, void *obj,
                               const struct mosquitto_message *m,
                               const mosquitto_property *props)
{
    static_cast<Subscriber *>(obj)->keep(m, props_of(props));
}

void Subscriber::keep(const struct mosquitto_message *m, const Props &props)
{
    Subscriber *self = this;
    Message msg;
    msg.expiry_s = props.expiry_s;
    msg.props = props;
    msg.topic = m->topic;
    auto *p = static_cast<const uint8_t *>(m->payload);
    msg.payload.assign(p, p + m->payloadlen);
    msg.qos = m->qos;
    msg.retain = m->retain;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->got_.push_back(std::move(msg));
    self->cv_.notify_all();
}

void Subscriber::on_subscribe(struct mosquitto *, void *obj, int, int,
                              const int *)
{
    auto *self = static_cast<Subscriber *>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->subscribed_ = true;
    self->cv_.notify_all();
}

std::vector<Message> Subscriber::wait_for(size_t n, milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
    return got_;
}

std::vector<Message> Subscriber::until(const std::string &topic,
                                       milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] {
        for (const Message &m : got_) {
            if (m.topic == topic)
                return true;
        }
        return false;
    });
    return got_;
}

// ---------------------------------------------------------------- raw ipc

RawIpc::RawIpc(const char *path)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawIpc::~RawIpc()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawIpc::send(const void *data, size_t len)
{
    return ::send(fd_, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool RawIpc::send_handshake()
{
    // "\0SP\0", the REQ0 protocol number 0x30 big-endian, two reserved.
    const uint8_t header[8] = {0, 'S', 'P', 0, 0x00, 0x30, 0, 0};
    return send(header, sizeof header);
}

bool RawIpc::send_frame_header(uint64_t len)
{
    // One message-type byte (1), then the length, big-endian.
    uint8_t h[9] = {1};
    for (int i = 0; i < 8; i++)
        h[1 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return send(h, sizeof h);
}

bool RawIpc::wait_closed(milliseconds bound)
{
    auto until = Clock::now() + bound;
    char buf[256];
    while (Clock::now() < until) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

void TestCerts::openssl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {OPENSSL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    c.start(argv, file("openssl.log"));
    if (exit_code(c.wait()) != 0)
        throw std::runtime_error(read_file(file("openssl.log")));
}

std::string TestCerts::make_ca(const std::string &name)
{
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
             "/CN=vantord test " + name, "-keyout", file(name + ".key"), "-out",
             file(name + ".pem")});
    return file(name + ".pem");
}

void TestCerts::sign(const std::string &name, const std::string &ca_name,
                     const std::string &cn, const std::string &san)
{
    std::string ext = dir_.write(name + ".ext", "subjectAltName=" + san + "\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-subj", "/CN=" + cn, "-keyout", file(name + ".key"),
             "-out", file(name + ".csr")});
    openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA",
             file(ca_name + ".pem"), "-CAkey", file(ca_name + ".key"),
             "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
             file(name + ".pem")});
}

} // namespace vt
