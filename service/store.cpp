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
//
// A second table, dead_letters, holds the publications set aside: a row's
// columns with the reason and the time, under ids of their own (an
// outbox row's id may move, see make_gap). A row's attempts count the
// sessions the broker ended while it was the oldest unconfirmed; a
// requeued dead letter is a new row at the end, with none. The table is
// made with the first dead letter, whatever the file's version (a file
// without one is laid out as before it existed), and known to exist
// (dead_table_) only once that change is durable.
//
// The files' room. store-max-bytes bounds the store's files on disk: the
// database and its write-ahead log. With locking_mode=EXCLUSIVE set
// before journal_mode=WAL there is no third file: the WAL index lives in
// heap memory instead of a -shm file (sqlite.org/wal.html, "Use of WAL
// Without Shared-Memory"; sqlite.org/pragma.html#pragma_locking_mode),
// which also means that no other process can read the file meanwhile.
// - SQLite's own checkpoint (1000 pages) is off; the wal hook
//   (sqlite.org/c3ref/wal_hook.html) tells after each commit how many
//   frames the log holds, and after_commit() checkpoints it once they
//   reach checkpoint_frames_ (4 to 16 pages, a sixteenth of the bound).
//   Alone on the file, a checkpoint copies every frame, and the next
//   commit writes the log from its start again over the same space
//   ("WAL Reset", sqlite.org/fileformat.html; sqlite3_wal_checkpoint_v2,
//   sqlite.org/c3ref/wal_checkpoint_v2.html): the log's file stays within
//   log_allowance(), which the outbox keeps within by committing a burst
//   of removals in parts (commit_bytes()). Once the store is empty the
//   outbox has the log truncated (SQLITE_CHECKPOINT_TRUNCATE), which
//   gives its space back (sqlite.org/wal.html, "Avoiding Excessively
//   Large WAL Files").
// - room_for() counts the database's pages (free ones reused first), the
//   pages the next row takes, and the log at the most it takes; a row of
//   up to a page adds at most one page and a larger one its overflow
//   pages, so the files exceed the bound by a page at most.
// - Removing rows, and marking them sent, needs room on the disk too: the
//   log's frames, and a checkpoint that copies them into the database.
//   A row is added only while the file system keeps that much free
//   beyond it (disk_room(): twice the log's allowance, less what the
//   log's file already holds), so the store's own growth never takes the
//   room its deliveries need; removing rows frees pages inside the file,
//   which later rows reuse. When another process fills the disk, what
//   fails is counted and tried again by the outbox's retry timer.
// - open() writes nothing when the schema is current: a store on a full
//   disk opens, and what it holds can be delivered.
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
constexpr int kSchemaVersion = 3;

const char kSchema[] = "CREATE TABLE IF NOT EXISTS outbox ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " accepted_ms INTEGER NOT NULL,"
                       " qos INTEGER NOT NULL,"
                       " retain INTEGER NOT NULL,"
                       " sent INTEGER NOT NULL DEFAULT 0,"
                       " topic BLOB NOT NULL,"
                       " payload BLOB NOT NULL,"
                       " uid INTEGER NOT NULL DEFAULT 0,"
                       " props BLOB,"
                       " attempts INTEGER NOT NULL DEFAULT 0)";

// The publications set aside: a row's columns, with why and when. Made
// when the first is set aside, in a file of any version: a store that
// never had one is laid out as before, page for page.
const char kDeadLetters[] = "CREATE TABLE IF NOT EXISTS dead_letters ("
                            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " accepted_ms INTEGER NOT NULL,"
                            " qos INTEGER NOT NULL,"
                            " retain INTEGER NOT NULL,"
                            " sent INTEGER NOT NULL DEFAULT 0,"
                            " topic BLOB NOT NULL,"
                            " payload BLOB NOT NULL,"
                            " uid INTEGER NOT NULL DEFAULT 0,"
                            " props BLOB,"
                            " attempts INTEGER NOT NULL DEFAULT 0,"
                            " reason TEXT NOT NULL,"
                            " set_aside_ms INTEGER NOT NULL)";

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
    "ALTER TABLE outbox ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0",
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
    // Nothing is written when the schema is current: a store on a full
    // disk opens, so that what it holds can be delivered and removed. The
    // empty transaction still takes the write lock.
    if (!exec("BEGIN IMMEDIATE", "cannot write to it"))
        return refused();
    bool made = true;
    if (from != kSchemaVersion) {
        // A new file gets the whole schema; an older one its upgrades.
        made = from == 0 ? exec(kSchema, "cannot create its table") : true;
        for (int v = from; made && v >= 1 && v < kSchemaVersion; v++)
            made = exec(kUpgrades[v - 1], "cannot upgrade its table");
        std::string set_version =
            "PRAGMA user_version=" + std::to_string(kSchemaVersion);
        made = made && exec(set_version.c_str(), "cannot write to it");
    }
    if (!made || !exec("COMMIT", "cannot write to it")) {
        sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return refused();
    }
    std::string page_size;
    if (!one_text("PRAGMA page_size", &page_size))
        return nullptr;
    s->page_size_ = std::max<uint64_t>(512, std::stoull(page_size));
    s->log_path_ = path + "-wal";
    size_t slash = path.rfind('/');
    s->dir_ = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // The log is checkpointed by after_commit(), not by SQLite.
    sqlite3_wal_hook(s->db_, &Store::on_log, s.get());
    s->set_bound(s->bound_);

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
                    "payload, uid, props, attempts FROM outbox WHERE id > ? "
                    "ORDER BY id LIMIT ?",
                    &s->select_, error) ||
        !s->prepare("SELECT id, length(topic) + length(payload) + "
                    "coalesce(length(props), 0), uid FROM outbox "
                    "ORDER BY id LIMIT ?",
                    &s->oldest_, error) ||
        !s->prepare("SELECT accepted_ms FROM outbox ORDER BY id LIMIT 1",
                    &s->first_, error) ||
        !s->prepare("SELECT count(*), coalesce(sum(length(topic) + "
                    "length(payload) + coalesce(length(props), 0)), 0) "
                    "FROM outbox",
                    &s->count_, error) ||
        !s->prepare("SELECT uid, count(*), sum(length(topic) + "
                    "length(payload) + coalesce(length(props), 0)) "
                    "FROM outbox GROUP BY uid",
                    &s->count_by_uid_, error) ||
        !s->prepare("BEGIN IMMEDIATE", &s->begin_, error) ||
        !s->prepare("COMMIT", &s->commit_, error) ||
        !s->prepare("ROLLBACK", &s->rollback_, error) ||
        !s->prepare("PRAGMA page_count", &s->page_count_, error) ||
        !s->prepare("PRAGMA freelist_count", &s->free_pages_, error))
        return nullptr;

    std::string why;
    if (!s->depth(&s->opened_with_, &why)) {
        *error = "cannot read " + path + ": " + why;
        return nullptr;
    }
    std::string dead_table;
    if (!one_text("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                  "AND name = 'dead_letters'",
                  &dead_table))
        return nullptr;
    s->dead_table_ = dead_table == "1";
    s->dead_table_durable_ = s->dead_table_;
    if (!s->dead_depth(&s->opened_dead_, &why)) {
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

bool Store::depth_by_uid(std::vector<std::pair<uint32_t, StoreDepth>> *depths,
                         std::string *error)
{
    depths->clear();
    int rc;
    while ((rc = sqlite3_step(count_by_uid_)) == SQLITE_ROW) {
        StoreDepth d;
        d.messages =
            static_cast<uint64_t>(sqlite3_column_int64(count_by_uid_, 1));
        d.bytes = static_cast<uint64_t>(sqlite3_column_int64(count_by_uid_, 2));
        depths->emplace_back(
            static_cast<uint32_t>(sqlite3_column_int64(count_by_uid_, 0)), d);
    }
    sqlite3_reset(count_by_uid_);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    return false;
}

// Accepts a Store that open() left half made.
Store::~Store()
{
    if (in_transaction_)
        rollback();
    for (sqlite3_stmt *st :
         {insert_, insert_at_, delete_, mark_, add_key_, key_confirmed_,
          purge_keys_, select_, oldest_, first_, count_, count_by_uid_, begin_,
          commit_, rollback_, page_count_, free_pages_})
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
    if (!disk_room(row.topic_len + row.payload_len + row.props_len, error) ||
        !begin(error))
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
    // AUTOINCREMENT counts the ids INSERT gave, not those UPDATE made:
    // the sequence is raised past the moved rows, so that no later row
    // takes the id of one of them (nor its key).
    if (run("UPDATE outbox SET id = -id WHERE id > ?1", after, n, error) &&
        run("UPDATE outbox SET id = ?2 - id WHERE id < 0", after, n, error) &&
        run("UPDATE sqlite_sequence SET seq = max(seq, (SELECT "
            "coalesce(max(id), 0) FROM outbox)) WHERE name = 'outbox'",
            after, n, error) &&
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
    if (!disk_room(row.topic_len + row.payload_len + row.props_len, error) ||
        !begin(error))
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

// Runs one of the keys' statements with value as ?1, in the open
// transaction; nothing to do before the table exists. The statement is
// named by its member, since keys_ready() prepares it.
bool Store::on_keys(sqlite3_stmt *Store::*stmt, int64_t value,
                    std::string *error)
{
    if (!keys_table_)
        return true;
    if (!begin(error) || !keys_ready(error))
        return false;
    sqlite3_bind_int64(this->*stmt, 1, value);
    return step_done(this->*stmt, error);
}

bool Store::key_confirmed(int64_t id, std::string *error)
{
    return on_keys(&Store::key_confirmed_, id, error);
}

bool Store::purge_keys(int64_t before_ms, std::string *error)
{
    return on_keys(&Store::purge_keys_, before_ms, error);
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
        r.attempts = static_cast<uint32_t>(
            std::max<int64_t>(0, sqlite3_column_int64(select_, 9)));
        rows->push_back(std::move(r));
    }
    sqlite3_reset(select_);
    sqlite3_clear_bindings(select_);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    return false;
}

bool Store::oldest(size_t n, std::vector<OldRow> *rows, std::string *error)
{
    sqlite3_bind_int64(oldest_, 1, static_cast<sqlite3_int64>(n));
    int rc;
    while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW)
        rows->push_back(
            {sqlite3_column_int64(oldest_, 0),
             static_cast<size_t>(sqlite3_column_int64(oldest_, 1)),
             static_cast<uint32_t>(sqlite3_column_int64(oldest_, 2))});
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
        dead_table_ = dead_table_durable_;
        return false;
    }
    if (!in_transaction_)
        return true;
    int rc = sqlite3_step(commit_);
    sqlite3_reset(commit_);
    if (rc == SQLITE_DONE) {
        in_transaction_ = false;
        dead_table_durable_ = dead_table_;
        after_commit();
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
    dead_table_ = dead_table_durable_;
    keys_undone();
}

// ------------------------------------------------------------ dead letters
// Rare (a broker that refuses a row, an operator's command): the
// statements are prepared when needed.

// Runs sql with a as ?1, b as ?2 and text as ?3 (those it has), in the
// open transaction; *changes, when given, receives the rows it changed.
bool Store::run_rare(const char *sql, int64_t a, int64_t b,
                     const std::string &text, std::string *error,
                     int64_t *changes)
{
    if (!begin(error))
        return false;
    sqlite3_stmt *st = nullptr;
    if (!prepare(sql, &st, error))
        return false;
    int params = sqlite3_bind_parameter_count(st);
    sqlite3_bind_int64(st, 1, a);
    if (params >= 2)
        sqlite3_bind_int64(st, 2, b);
    if (params >= 3)
        sqlite3_bind_text64(st, 3, text.data(), text.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
    bool ok = step_done(st, error);
    sqlite3_finalize(st);
    if (ok && changes != nullptr)
        *changes = sqlite3_changes64(db_);
    return ok;
}

bool Store::count_attempt(int64_t id, std::string *error)
{
    return run_rare("UPDATE outbox SET attempts = attempts + 1 WHERE id = ?1",
                    id, 0, std::string(), error);
}

bool Store::set_aside(int64_t id, int64_t when_ms, const std::string &reason,
                      std::string *error)
{
    // Made in the open transaction: undone with it should it fail.
    if (!dead_table_ && !run_rare(kDeadLetters, 0, 0, std::string(), error))
        return false;
    dead_table_ = true;
    int64_t moved = 0;
    if (!run_rare("INSERT INTO dead_letters (accepted_ms, qos, retain, sent, "
                  "topic, payload, uid, props, attempts, reason, "
                  "set_aside_ms) SELECT accepted_ms, qos, retain, sent, topic, "
                  "payload, uid, props, attempts, ?3, ?2 FROM outbox "
                  "WHERE id = ?1",
                  id, when_ms, reason, error, &moved))
        return false;
    if (moved != 1) {
        *error = "no such row";
        return false;
    }
    return run_rare("DELETE FROM outbox WHERE id = ?1", id, 0, std::string(),
                    error);
}

bool Store::dead_depth(StoreDepth *depth, std::string *error, int64_t id)
{
    *depth = StoreDepth();
    if (!dead_table_)
        return true;
    sqlite3_stmt *st = nullptr;
    if (!prepare("SELECT count(*), coalesce(sum(length(topic) + "
                 "length(payload) + coalesce(length(props), 0)), 0) "
                 "FROM dead_letters WHERE ?1 = 0 OR id = ?1",
                 &st, error))
        return false;
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        depth->messages = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
        depth->bytes = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    } else {
        *error = sqlite3_errstr(rc);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

bool Store::dead_letters(size_t n, std::vector<DeadLetter> *letters,
                         std::string *error)
{
    if (!dead_table_)
        return true;
    sqlite3_stmt *st = nullptr;
    if (!prepare("SELECT id, set_aside_ms, length(topic) + length(payload) + "
                 "coalesce(length(props), 0), attempts, qos, topic, reason "
                 "FROM dead_letters "
                 "ORDER BY id LIMIT ?1",
                 &st, error))
        return false;
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(n));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        DeadLetter d;
        d.id = sqlite3_column_int64(st, 0);
        d.set_aside_ms = sqlite3_column_int64(st, 1);
        d.bytes = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
        d.attempts = static_cast<uint32_t>(
            std::max<int64_t>(0, sqlite3_column_int64(st, 3)));
        d.qos = static_cast<uint8_t>(sqlite3_column_int(st, 4) & 3);
        d.topic = column_bytes(st, 5);
        d.reason = column_bytes(st, 6);
        letters->push_back(std::move(d));
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE)
        return true;
    *error = sqlite3_errstr(rc);
    return false;
}

// New ids, after every row: AUTOINCREMENT never gives a lower one.
bool Store::requeue_dead(int64_t id, int64_t now_ms, StoreDepth *moved,
                         std::string *error)
{
    *moved = StoreDepth();
    if (!dead_depth(moved, error, id))
        return false;
    if (moved->messages == 0)
        return true;
    std::string ignored;
    if (!run_rare("SAVEPOINT requeue", 0, 0, ignored, error))
        return false;
    if (run_rare("INSERT INTO outbox (accepted_ms, qos, retain, topic, "
                 "payload, uid, props) SELECT ?2, qos, retain, topic, "
                 "payload, uid, props FROM dead_letters "
                 "WHERE ?1 = 0 OR id = ?1 ORDER BY id",
                 id, now_ms, ignored, error) &&
        run_rare("DELETE FROM dead_letters WHERE ?1 = 0 OR id = ?1", id, 0,
                 ignored, error))
        return run_rare("RELEASE requeue", 0, 0, ignored, error);
    if (in_transaction_ &&
        run_rare("ROLLBACK TO requeue", 0, 0, ignored, &ignored))
        run_rare("RELEASE requeue", 0, 0, ignored, &ignored);
    *moved = StoreDepth();
    return false;
}

bool Store::purge_dead(int64_t id, StoreDepth *purged, std::string *error)
{
    *purged = StoreDepth();
    if (!dead_depth(purged, error, id))
        return false;
    if (purged->messages == 0)
        return true;
    if (run_rare("DELETE FROM dead_letters WHERE ?1 = 0 OR id = ?1", id, 0,
                 std::string(), error))
        return true;
    *purged = StoreDepth();
    return false;
}

// ------------------------------------------------------ the files' room

int Store::on_log(void *self, sqlite3 *, const char *, int frames)
{
    static_cast<Store *>(self)->log_frames_ = frames;
    return SQLITE_OK;
}

void Store::set_bound(uint64_t bound)
{
    bound_ = bound;
    // A sixteenth of the bound, from 4 to 16 pages.
    uint64_t frames = bound / page_size_ / 16;
    checkpoint_frames_ =
        static_cast<int>(std::min<uint64_t>(16, std::max<uint64_t>(4, frames)));
}

// A row's share of the pages, rounded up: a leaf cell's header and the
// row's other columns take less than 48 bytes, a page's own header 8;
// what does not fit in one page goes into overflow pages.
uint64_t Store::pages_for(uint64_t bytes) const
{
    return 1 + (bytes + 48) / (page_size_ - 8);
}

// The most the log's file takes: up to checkpoint_frames_ frames of
// earlier commits, the frames of the commit that reaches them, and its
// header. A commit writes each page it changed once, and the outbox's
// commits (one turn's rows) stay within as many again.
uint64_t Store::log_allowance() const
{
    auto frames = static_cast<uint64_t>(2 * checkpoint_frames_ + 8);
    return 32 + frames * (page_size_ + 24);
}

int64_t Store::pragma(sqlite3_stmt *stmt)
{
    int64_t n = 0;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return n;
}

bool Store::room_for(uint64_t bytes)
{
    auto pages = static_cast<uint64_t>(pragma(page_count_));
    auto free_pages = static_cast<uint64_t>(pragma(free_pages_));
    uint64_t need = pages_for(bytes);
    uint64_t grow = need > free_pages ? need - free_pages : 0;
    return (pages + grow) * page_size_ +
               std::max(log_bytes_, log_allowance()) <=
           bound_;
}

bool Store::fits_empty(uint64_t bytes) const
{
    // The file's first page, the table's root and that of its sequence.
    return (3 + pages_for(bytes)) * page_size_ + log_allowance() <= bound_;
}

uint64_t Store::database_bytes()
{
    return static_cast<uint64_t>(pragma(page_count_)) * page_size_;
}

uint64_t Store::file_bytes()
{
    struct stat st;
    log_bytes_ = ::stat(log_path_.c_str(), &st) == 0
                     ? static_cast<uint64_t>(st.st_size)
                     : 0;
    return static_cast<uint64_t>(pragma(page_count_)) * page_size_ + log_bytes_;
}

// The file system keeps room for what the store needs to deliver and
// remove what it holds: a checkpoint of the log (which may add as many
// pages to the database as the log holds frames) and the log's frames
// of the removals and marks meanwhile. A row is added only while it
// leaves that much free.
bool Store::disk_room(uint64_t bytes, std::string *error)
{
    if (checkpoint_owed_) {
        std::string why;
        if (in_transaction_ || !checkpoint(false, &why)) {
            *error = "its log could not be checkpointed";
            return false;
        }
    }
    struct statvfs fs;
    if (::statvfs(dir_.c_str(), &fs) != 0)
        return true; // the write itself tells
    uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
    // The log's file counts in: its space is written again once it is
    // checkpointed. So do the database's free pages, which a row reuses.
    uint64_t keep = 2 * log_allowance() - std::min(log_bytes_, log_allowance());
    auto free_pages = static_cast<uint64_t>(pragma(free_pages_));
    uint64_t need = pages_for(bytes);
    uint64_t grow = need > free_pages ? need - free_pages : 0;
    if (free_bytes >= keep + 2 * grow * page_size_)
        return true;
    *error = "its file system has " + std::to_string(free_bytes) +
             " bytes free, and the store keeps " + std::to_string(keep) +
             " free to deliver and remove what it holds";
    return false;
}

void Store::after_commit()
{
    std::string ignored;
    if (log_frames_ >= checkpoint_frames_ || checkpoint_owed_)
        checkpoint(false, &ignored);
    else
        file_bytes();
}

bool Store::checkpoint(bool truncate, std::string *error)
{
    if (in_transaction()) {
        *error = "a transaction is open";
        return false;
    }
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr,
                                       truncate ? SQLITE_CHECKPOINT_TRUNCATE
                                                : SQLITE_CHECKPOINT_PASSIVE,
                                       &log, &copied);
    // Alone on the file (the exclusive lock), a checkpoint copies every
    // frame, and the next commit writes the log from its start again.
    checkpoint_owed_ = rc != SQLITE_OK || copied < log;
    if (!checkpoint_owed_)
        log_frames_ = 0;
    file_bytes();
    if (!checkpoint_owed_)
        return true;
    *error = rc != SQLITE_OK ? sqlite3_errstr(rc) : "frames left";
    return false;
}

} // namespace vantord
