// Design notes
//
// The store is one table, outbox, in an SQLite file that vantord alone
// opens: rows are publications, their rowid (AUTOINCREMENT, never reused)
// the order they were accepted in.
//
// A row also keeps the local user who asked for it (uid) and the
// publication's MQTT 5 properties (props, encoded by the caller; NULL when
// there are none). The file's PRAGMA user_version is its schema's
// version: an older file is upgraded in place when opened, a newer one is
// refused.
//
// A second table, resend_keys, keeps the request each stored qos 2
// publication came by (Dedup's pid key and digest, see dedup.h), under
// its row's id, for as long as the client may still resend that request:
// a later vantord answers the resend from it instead of publishing the
// publication twice. A key outlives its row (delivered: marked
// confirmed, in the same transaction as the row's removal) until its
// time is up, judged by the wall clock against its accepted_ms; make_gap
// moves keys with their rows. The table is made (CREATE TABLE IF NOT
// EXISTS) with the first key, in that key's transaction, so that a store
// that never holds a qos 2 publication does not carry it; a file without
// it reads as one without keys.
//
// Invariants:
// - The file is opened in WAL mode with synchronous=FULL and an exclusive
//   lock held for as long as vantord runs, so that a second vantord
//   pointed at the same file refuses to start instead of delivering the
//   same rows again.
// - A row is answered to its client as stored only after the transaction
//   that added it has committed (the caller's part); a row is removed
//   only after the broker confirmed it. A crash between the two ends of a
//   delivery therefore sends the row again (at least once); rows handed
//   to a broker before are marked, so that the next delivery knows it may
//   be a duplicate.
// - Nothing in a row decides what SQL runs: every value is bound to a
//   prepared statement.
// - The file is created readable by vantord's user only: it holds the
//   payloads. SQLite gives its -wal file the same mode.
#include "store.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

namespace vantord
{

namespace
{

// The schema's version, in PRAGMA user_version. A file of an older
// version is brought up to this one when it is opened, by the steps of
// kUpgrades from its version on, in one transaction; a file of a newer
// one is refused.
constexpr int kSchemaVersion = 2;

const char kSchema[] = "CREATE TABLE IF NOT EXISTS outbox ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " accepted_ms INTEGER NOT NULL,"
                       " qos INTEGER NOT NULL,"
                       " retain INTEGER NOT NULL,"
                       " sent INTEGER NOT NULL DEFAULT 0,"
                       " topic BLOB NOT NULL,"
                       " payload BLOB NOT NULL,"
                       " uid INTEGER NOT NULL DEFAULT 0,"
                       " props BLOB)";

// Not part of the versioned schema: made, when missing, with the first
// key (keys_ready).
const char kResendKeys[] = "CREATE TABLE IF NOT EXISTS resend_keys ("
                           " row INTEGER PRIMARY KEY,"
                           " peer_key INTEGER NOT NULL,"
                           " digest INTEGER NOT NULL,"
                           " accepted_ms INTEGER NOT NULL,"
                           " confirmed INTEGER NOT NULL DEFAULT 0)";

// kUpgrades[v - 1] takes a file of version v to v + 1.
const char *const kUpgrades[] = {
    "ALTER TABLE outbox ADD COLUMN uid INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE outbox ADD COLUMN props BLOB",
};
static_assert(sizeof kUpgrades / sizeof kUpgrades[0] == kSchemaVersion - 1,
              "one upgrade per version");

// A row's columns, from parameter first on, for both inserts.
void bind_row(sqlite3_stmt *st, int first, const RowFields &row)
{
    sqlite3_bind_int64(st, first, row.accepted_ms);
    sqlite3_bind_int(st, first + 1, row.qos);
    sqlite3_bind_int(st, first + 2, row.retain ? 1 : 0);
    sqlite3_bind_blob64(st, first + 3, row.topic, row.topic_len, SQLITE_STATIC);
    // A zero-length blob still needs a pointer to be a blob, not NULL.
    static const char nothing = 0;
    sqlite3_bind_blob64(st, first + 4,
                        row.payload_len != 0 ? row.payload : &nothing,
                        row.payload_len, SQLITE_STATIC);
    sqlite3_bind_int64(st, first + 5, row.uid);
    if (row.props_len != 0)
        sqlite3_bind_blob64(st, first + 6, row.props, row.props_len,
                            SQLITE_STATIC);
    else
        sqlite3_bind_null(st, first + 6);
}

std::string column_bytes(sqlite3_stmt *st, int column)
{
    const void *p = sqlite3_column_blob(st, column);
    if (p == nullptr)
        return {};
    return std::string(static_cast<const char *>(p),
                       static_cast<size_t>(sqlite3_column_bytes(st, column)));
}

} // namespace

std::string Store::why(const char *what) const
{
    return std::string(what) + ": " + sqlite3_errmsg(db_);
}

bool Store::prepare(const char *sql, sqlite3_stmt **stmt, std::string *error)
{
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt,
                           nullptr) == SQLITE_OK)
        return true;
    *error = why("cannot prepare the store's statements");
    return false;
}

std::unique_ptr<Store> Store::open(const std::string &path, std::string *error)
{
    // Created here rather than by SQLite, for its mode.
    int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);

    std::unique_ptr<Store> s(new Store);
    int rc =
        sqlite3_open_v2(path.c_str(), &s->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = s->db_ != nullptr ? s->why(("cannot open " + path).c_str())
                                   : "cannot open " + path + ": no memory";
        return nullptr;
    }
    sqlite3_extended_result_codes(s->db_, 1);

    auto exec = [&](const char *sql, const char *what) {
        char *msg = nullptr;
        if (sqlite3_exec(s->db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
            return true;
        *error = path + ": " + what + ": " +
                 (msg != nullptr ? msg : sqlite3_errmsg(s->db_));
        sqlite3_free(msg);
        return false;
    };
    auto one_text = [&](const char *sql, std::string *out) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(s->db_, sql, -1, &st, nullptr) != SQLITE_OK) {
            *error = path + ": " + sqlite3_errmsg(s->db_);
            return false;
        }
        int step = sqlite3_step(st);
        if (step == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(st, 0);
            *out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
        } else if (step != SQLITE_DONE) {
            *error = path + ": " + sqlite3_errmsg(s->db_);
        }
        sqlite3_finalize(st);
        return step == SQLITE_ROW || step == SQLITE_DONE;
    };

    // The exclusive lock is taken by the first write below and kept.
    if (!exec("PRAGMA locking_mode=EXCLUSIVE", "cannot lock it"))
        return nullptr;
    std::string mode;
    // Another process's lock makes the first read or write fail busy.
    auto refused = [&] {
        int code = sqlite3_errcode(s->db_) & 0xff;
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
            *error = path + ": in use by another process (another vantord?)";
        return nullptr;
    };
    if (!one_text("PRAGMA journal_mode=WAL", &mode))
        return refused();
    if (mode != "wal") {
        *error = path + ": cannot use write-ahead logging (journal mode " +
                 mode + ")";
        return nullptr;
    }
    if (!exec("PRAGMA synchronous=FULL", "cannot set synchronous=FULL"))
        return nullptr;
    std::string check;
    if (!one_text("PRAGMA quick_check", &check))
        return nullptr;
    if (check != "ok") {
        *error = path + ": is corrupt (" + check +
                 "); move it away to start with an empty store";
        return nullptr;
    }
    std::string version;
    if (!one_text("PRAGMA user_version", &version))
        return nullptr;
    int from = -1;
    for (int v = 0; v <= kSchemaVersion; v++)
        if (version == std::to_string(v))
            from = v;
    if (from < 0) {
        *error = path +
                 ": was written by another version of vantord "
                 "(schema " +
                 version + ")";
        return nullptr;
    }
    if (!exec("BEGIN IMMEDIATE", "cannot write to it"))
        return refused();
    // A new file gets the whole schema; an older one its upgrades.
    bool made = from == 0 ? exec(kSchema, "cannot create its table") : true;
    for (int v = from; made && v >= 1 && v < kSchemaVersion; v++)
        made = exec(kUpgrades[v - 1], "cannot upgrade its table");
    std::string set_version =
        "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!made || !exec(set_version.c_str(), "cannot write to it") ||
        !exec("COMMIT", "cannot write to it")) {
        sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return refused();
    }

    if (!s->prepare("INSERT INTO outbox (accepted_ms, qos, retain, topic, "
                    "payload, uid, props) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    &s->insert_, error) ||
        !s->prepare("INSERT INTO outbox (id, accepted_ms, qos, retain, sent, "
                    "topic, payload, uid, props) "
                    "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?)",
                    &s->insert_at_, error) ||
        !s->prepare("DELETE FROM outbox WHERE id = ?", &s->delete_, error) ||
        !s->prepare("UPDATE outbox SET sent = 1 WHERE id = ?", &s->mark_,
                    error) ||
        !s->prepare("SELECT id, accepted_ms, qos, retain, sent, topic, "
                    "payload, uid, props FROM outbox WHERE id > ? "
                    "ORDER BY id LIMIT ?",
                    &s->select_, error) ||
        !s->prepare("SELECT id, length(topic) + length(payload) FROM outbox "
                    "ORDER BY id LIMIT ?",
                    &s->oldest_, error) ||
        !s->prepare("SELECT accepted_ms FROM outbox ORDER BY id LIMIT 1",
                    &s->first_, error) ||
        !s->prepare("SELECT count(*), coalesce(sum(length(topic) + "
                    "length(payload)), 0) FROM outbox",
                    &s->count_, error) ||
        !s->prepare("BEGIN IMMEDIATE", &s->begin_, error) ||
        !s->prepare("COMMIT", &s->commit_, error) ||
        !s->prepare("ROLLBACK", &s->rollback_, error))
        return nullptr;

    std::string why;
    if (!s->depth(&s->opened_with_, &why)) {
        *error = "cannot read " + path + ": " + why;
        return nullptr;
    }
    std::string qos2_sent;
    if (!one_text("SELECT count(*) FROM outbox WHERE sent = 1 AND qos = 2",
                  &qos2_sent))
        return nullptr;
    s->opened_with_.qos2_sent = std::stoull(qos2_sent);
    std::string has_keys;
    if (!one_text("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                  "AND name = 'resend_keys'",
                  &has_keys))
        return nullptr;
    s->keys_table_ = has_keys != "0";
    return s;
}

bool Store::depth(StoreDepth *d, std::string *error)
{
    int rc = sqlite3_step(count_);
    if (rc == SQLITE_ROW) {
        d->messages = static_cast<uint64_t>(sqlite3_column_int64(count_, 0));
        d->bytes = static_cast<uint64_t>(sqlite3_column_int64(count_, 1));
    } else {
        *error = sqlite3_errstr(rc);
    }
    sqlite3_reset(count_);
    return rc == SQLITE_ROW;
}

// Accepts a Store that open() left half made.
Store::~Store()
{
    if (in_transaction_)
        rollback();
    for (sqlite3_stmt *st : {insert_, insert_at_, delete_, mark_, add_key_,
                             key_confirmed_, purge_keys_, select_, oldest_,
                             first_, count_, begin_, commit_, rollback_})
        sqlite3_finalize(st);
    sqlite3_close_v2(db_);
}

bool Store::step_done(sqlite3_stmt *stmt, std::string *error)
{
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    // Some failures (a full disk, an I/O error) roll the whole transaction
    // back: the turn's earlier changes are gone too, which commit() tells.
    if (in_transaction_ && sqlite3_get_autocommit(db_) != 0) {
        in_transaction_ = false;
        lost_ = *error;
        keys_undone();
    }
    return false;
}

bool Store::begin(std::string *error)
{
    if (!lost_.empty()) {
        *error = lost_;
        return false;
    }
    if (in_transaction_)
        return true;
    if (!step_done(begin_, error))
        return false;
    in_transaction_ = true;
    return true;
}

bool Store::add(const RowFields &row, int64_t *id, std::string *error)
{
    if (!begin(error))
        return false;
    bind_row(insert_, 1, row);
    if (!step_done(insert_, error))
        return false;
    *id = sqlite3_last_insert_rowid(db_);
    return true;
}

// Rare (a session's end): prepared when needed. A statement that has no
// ?2 ignores b.
bool Store::run(const char *sql, int64_t a, int64_t b, std::string *error)
{
    sqlite3_stmt *st = nullptr;
    if (!prepare(sql, &st, error))
        return false;
    sqlite3_bind_int64(st, 1, a);
    sqlite3_bind_int64(st, 2, b);
    bool ok = step_done(st, error);
    sqlite3_finalize(st);
    return ok;
}

// Ids are positive: the moving rows pass through their negatives, so
// that no id is taken twice on the way.
bool Store::make_gap(int64_t after, int64_t n, std::string *error)
{
    if (!begin(error) || !run("SAVEPOINT gap", 0, 0, error))
        return false;
    if (run("UPDATE outbox SET id = -id WHERE id > ?1", after, n, error) &&
        run("UPDATE outbox SET id = ?2 - id WHERE id < 0", after, n, error) &&
        (!keys_table_ ||
         (run("UPDATE resend_keys SET row = -row WHERE row > ?1", after, n,
              error) &&
          run("UPDATE resend_keys SET row = ?2 - row WHERE row < 0", after, n,
              error))))
        return run("RELEASE gap", 0, 0, error);
    // Undone as a whole; the rest of the transaction stays.
    std::string ignored;
    if (in_transaction_ && run("ROLLBACK TO gap", 0, 0, &ignored))
        run("RELEASE gap", 0, 0, &ignored);
    return false;
}

bool Store::kept_at(int64_t id, const RowFields &row, std::string *error)
{
    if (!begin(error))
        return false;
    sqlite3_bind_int64(insert_at_, 1, id);
    bind_row(insert_at_, 2, row);
    return step_done(insert_at_, error);
}

bool Store::remove(int64_t id, std::string *error)
{
    if (!begin(error))
        return false;
    sqlite3_bind_int64(delete_, 1, id);
    return step_done(delete_, error);
}

bool Store::mark_sent(int64_t id, std::string *error)
{
    if (!begin(error))
        return false;
    sqlite3_bind_int64(mark_, 1, id);
    return step_done(mark_, error);
}

// The table of keys, made in the open transaction if it is not there.
bool Store::keys_ready(std::string *error)
{
    if (!keys_table_) {
        if (!run(kResendKeys, 0, 0, error))
            return false;
        keys_table_ = true;
        keys_table_new_ = true;
    }
    if (add_key_ != nullptr)
        return true;
    return prepare("INSERT OR REPLACE INTO resend_keys (row, peer_key, "
                   "digest, accepted_ms) VALUES (?, ?, ?, ?)",
                   &add_key_, error) &&
           prepare("UPDATE resend_keys SET confirmed = 1 WHERE row = ?",
                   &key_confirmed_, error) &&
           prepare("DELETE FROM resend_keys WHERE accepted_ms <= ?",
                   &purge_keys_, error);
}

// A transaction that made the table of keys was undone: so was the table.
void Store::keys_undone()
{
    if (!keys_table_new_)
        return;
    keys_table_new_ = false;
    keys_table_ = false;
    for (sqlite3_stmt **st : {&add_key_, &key_confirmed_, &purge_keys_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
}

bool Store::add_key(int64_t id, const ResendKey &key, std::string *error)
{
    if (!begin(error) || !keys_ready(error))
        return false;
    // SQLite's integers are signed: the 64 bits go in as they are.
    sqlite3_bind_int64(add_key_, 1, id);
    sqlite3_bind_int64(add_key_, 2, static_cast<int64_t>(key.peer_key));
    sqlite3_bind_int64(add_key_, 3, static_cast<int64_t>(key.digest));
    sqlite3_bind_int64(add_key_, 4, key.accepted_ms);
    return step_done(add_key_, error);
}

bool Store::key_confirmed(int64_t id, std::string *error)
{
    if (!keys_table_)
        return true;
    if (!begin(error) || !keys_ready(error))
        return false;
    sqlite3_bind_int64(key_confirmed_, 1, id);
    return step_done(key_confirmed_, error);
}

bool Store::purge_keys(int64_t before_ms, std::string *error)
{
    if (!keys_table_)
        return true;
    if (!begin(error) || !keys_ready(error))
        return false;
    sqlite3_bind_int64(purge_keys_, 1, before_ms);
    return step_done(purge_keys_, error);
}

// Once, at start: prepared when needed.
bool Store::keys(int64_t after_ms, std::vector<ResendKey> *keys,
                 std::string *error)
{
    if (!keys_table_)
        return true;
    sqlite3_stmt *st = nullptr;
    if (!prepare("SELECT peer_key, digest, accepted_ms, confirmed FROM "
                 "resend_keys WHERE accepted_ms > ? ORDER BY accepted_ms",
                 &st, error))
        return false;
    sqlite3_bind_int64(st, 1, after_ms);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ResendKey k;
        k.peer_key = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        k.digest = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
        k.accepted_ms = sqlite3_column_int64(st, 2);
        k.confirmed = sqlite3_column_int(st, 3) != 0;
        keys->push_back(k);
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    return false;
}

bool Store::load(int64_t after, size_t n, std::vector<StoredRow> *rows,
                 std::string *error)
{
    sqlite3_bind_int64(select_, 1, after);
    sqlite3_bind_int64(select_, 2, static_cast<sqlite3_int64>(n));
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        StoredRow r;
        r.id = sqlite3_column_int64(select_, 0);
        r.accepted_ms = sqlite3_column_int64(select_, 1);
        int qos = sqlite3_column_int(select_, 2);
        r.qos = static_cast<uint8_t>(qos < 0 ? 0 : qos > 2 ? 2 : qos);
        r.retain = sqlite3_column_int(select_, 3) != 0;
        r.sent = sqlite3_column_int(select_, 4) != 0;
        r.topic = column_bytes(select_, 5);
        r.payload = column_bytes(select_, 6);
        r.uid = static_cast<uint32_t>(sqlite3_column_int64(select_, 7));
        r.props = column_bytes(select_, 8);
        rows->push_back(std::move(r));
    }
    sqlite3_reset(select_);
    sqlite3_clear_bindings(select_);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    return false;
}

bool Store::oldest(size_t n, std::vector<std::pair<int64_t, size_t>> *rows,
                   std::string *error)
{
    sqlite3_bind_int64(oldest_, 1, static_cast<sqlite3_int64>(n));
    int rc;
    while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW)
        rows->emplace_back(
            sqlite3_column_int64(oldest_, 0),
            static_cast<size_t>(sqlite3_column_int64(oldest_, 1)));
    sqlite3_reset(oldest_);
    sqlite3_clear_bindings(oldest_);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    return false;
}

int64_t Store::oldest_accepted_ms()
{
    int64_t at = 0;
    if (sqlite3_step(first_) == SQLITE_ROW)
        at = sqlite3_column_int64(first_, 0);
    sqlite3_reset(first_);
    return at;
}

bool Store::commit(std::string *error)
{
    if (!lost_.empty()) {
        *error = "rolled back after: " + lost_;
        lost_.clear();
        return false;
    }
    if (!in_transaction_)
        return true;
    int rc = sqlite3_step(commit_);
    sqlite3_reset(commit_);
    if (rc == SQLITE_DONE) {
        in_transaction_ = false;
        keys_table_new_ = false;
        return true;
    }
    *error = sqlite3_errstr(rc);
    rollback();
    return false;
}

void Store::rollback()
{
    if (!in_transaction_)
        return;
    // A failed COMMIT may already have rolled back by itself: then this
    // fails harmlessly.
    sqlite3_step(rollback_);
    sqlite3_reset(rollback_);
    in_transaction_ = false;
    keys_undone();
}

} // namespace vantord
