// vantord's durable store: publications kept in an SQLite file while the
// broker cannot confirm them, until it has.
#ifndef VANTORD_STORE_H
#define VANTORD_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vantord
{

// One stored publication as read back.
struct StoredRow {
    int64_t id = 0;          // rises with the order of acceptance
    int64_t accepted_ms = 0; // wall clock, milliseconds since the epoch
    uint8_t qos = 0;
    bool retain = false;
    bool sent = false; // handed to a broker before: it may be a duplicate
    uint32_t uid = 0;  // the local user who asked for it
    std::string topic;
    std::string payload;
    std::string props; // its MQTT 5 properties, encoded; empty: none
};

// A row to write: points at its caller's bytes for the call's length.
struct RowFields {
    int64_t accepted_ms = 0;
    int qos = 0;
    bool retain = false;
    uint32_t uid = 0;
    const char *topic = nullptr;
    size_t topic_len = 0;
    const void *payload = nullptr;
    size_t payload_len = 0;
    const void *props = nullptr;
    size_t props_len = 0;
};

// What the store holds, as counted when it was opened.
struct StoreDepth {
    uint64_t messages = 0;
    uint64_t bytes = 0; // of topics and payloads
    // Of those, qos 2 ones handed to a broker before: should the broker
    // have taken one and vantord died before it heard so, sending it
    // again delivers it twice.
    uint64_t qos2_sent = 0;
};

// The request a stored qos 2 publication came by, kept so that the same
// request resent to a later vantord is answered, not published again.
struct ResendKey {
    uint64_t peer_key = 0; // Dedup's pid key: uid, pid and request id
    uint64_t digest = 0;   // of the peer and the publication
    int64_t accepted_ms = 0;
    bool confirmed = false; // its row was delivered and removed
};

// Every change goes into one transaction, begun by the first change after
// a commit and ended by commit(): the caller commits once per turn of its
// loop, so that the publications of one turn share one sync to disk.
// Reads see the open transaction's changes. Not thread-safe: one thread
// uses a Store.
class Store
{
  public:
    // Opens or creates the file (WAL, synchronous=FULL) and checks it.
    // Null with the reason in *error when it cannot be used: unreadable,
    // not a database, corrupt, of another schema, or not writable.
    static std::unique_ptr<Store> open(const std::string &path,
                                       std::string *error);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const StoreDepth &opened_with() const
    {
        return opened_with_;
    }

    // False with SQLite's reason in *error; the transaction stays open
    // (commit or roll back).
    bool add(const RowFields &row, int64_t *id, std::string *error);
    // Frees the ids after+1 .. after+n: the rows above after move up by
    // n, in order. For rows that must go before those (kept_at fills it).
    bool make_gap(int64_t after, int64_t n, std::string *error);
    // Adds a row at a free id, marked as handed to a broker before.
    bool kept_at(int64_t id, const RowFields &row, std::string *error);
    bool remove(int64_t id, std::string *error);
    bool mark_sent(int64_t id, std::string *error);

    // The request row id came by (with add, in the same transaction).
    bool add_key(int64_t id, const ResendKey &key, std::string *error);
    // Row id was delivered: its key, if it has one, says so from now on.
    bool key_confirmed(int64_t id, std::string *error);
    // Drops the keys of publications accepted at or before before_ms.
    bool purge_keys(int64_t before_ms, std::string *error);
    // The keys of publications accepted after after_ms, oldest first.
    bool keys(int64_t after_ms, std::vector<ResendKey> *keys,
              std::string *error);

    // Up to n rows with ids above after, in id order.
    bool load(int64_t after, size_t n, std::vector<StoredRow> *rows,
              std::string *error);
    // The ids and sizes (topic and payload bytes) of up to n of the
    // oldest rows, for dropping.
    bool oldest(size_t n, std::vector<std::pair<int64_t, size_t>> *rows,
                std::string *error);
    // Counts the rows as they are now.
    bool depth(StoreDepth *depth, std::string *error);
    // When the oldest row was accepted, or 0 for an empty store.
    int64_t oldest_accepted_ms();

    // Changes wait for commit() (also when they were lost: commit tells).
    bool in_transaction() const
    {
        return in_transaction_ || !lost_.empty();
    }
    // Ends the open transaction (nothing to do without one). False with
    // the reason when it could not be made durable: it was rolled back,
    // and none of its changes happened.
    bool commit(std::string *error);
    void rollback();

  private:
    Store() = default;
    bool prepare(const char *sql, sqlite3_stmt **stmt, std::string *error);
    bool begin(std::string *error);
    bool step_done(sqlite3_stmt *stmt, std::string *error);
    bool run(const char *sql, int64_t a, int64_t b, std::string *error);
    std::string why(const char *what) const;
    bool keys_ready(std::string *error);
    void keys_undone();

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *insert_at_ = nullptr;
    sqlite3_stmt *delete_ = nullptr;
    sqlite3_stmt *mark_ = nullptr;
    sqlite3_stmt *add_key_ = nullptr;
    sqlite3_stmt *key_confirmed_ = nullptr;
    sqlite3_stmt *purge_keys_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
    sqlite3_stmt *oldest_ = nullptr;
    sqlite3_stmt *first_ = nullptr;
    sqlite3_stmt *count_ = nullptr;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;
    bool in_transaction_ = false;
    bool keys_table_ = false;     // resend_keys exists (or is being made)
    bool keys_table_new_ = false; // made by the open transaction
    std::string lost_;            // why SQLite rolled the open transaction back
    StoreDepth opened_with_;
};

} // namespace vantord

#endif
