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
    std::string props;     // its MQTT 5 properties, encoded; empty: none
    uint32_t attempts = 0; // sessions the broker ended while it was first
};

// A publication set aside (a dead letter), as listed.
struct DeadLetter {
    int64_t id = 0;           // its own, not its row's in the outbox
    int64_t set_aside_ms = 0; // wall clock, milliseconds since the epoch
    uint64_t bytes = 0;       // of topic and payload
    uint32_t attempts = 0;
    uint8_t qos = 0;
    std::string topic;
    std::string reason;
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
    uint64_t bytes = 0; // of topics, payloads and properties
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
    // The dead letters, as counted when it was opened.
    const StoreDepth &opened_dead() const
    {
        return opened_dead_;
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
    // The ids, sizes (topic, payload and properties bytes) and uids of up
    // to n of the oldest rows, for dropping.
    struct OldRow {
        int64_t id;
        size_t bytes;
        uint32_t uid;
    };
    bool oldest(size_t n, std::vector<OldRow> *rows, std::string *error);
    // Dead letters: publications taken out of the outbox, kept until an
    // operator requeues or purges them. Changes go into the open
    // transaction like the others. An id of 0 means every dead letter.
    //
    // One more session the broker ended while the row was its oldest
    // unconfirmed publication.
    bool count_attempt(int64_t id, std::string *error);
    // Moves a row to the dead letters, with why and when.
    bool set_aside(int64_t id, int64_t when_ms, const std::string &reason,
                   std::string *error);
    // Up to n dead letters, oldest first.
    bool dead_letters(size_t n, std::vector<DeadLetter> *letters,
                      std::string *error);
    // Counts the dead letters (or the one with that id).
    bool dead_depth(StoreDepth *depth, std::string *error, int64_t id = 0);
    // Puts dead letters back at the end of the outbox, as new rows
    // accepted at now_ms, never sent and with no attempts; *moved counts
    // them.
    bool requeue_dead(int64_t id, int64_t now_ms, StoreDepth *moved,
                      std::string *error);
    // Deletes dead letters; *purged counts them.
    bool purge_dead(int64_t id, StoreDepth *purged, std::string *error);

    // Counts the rows as they are now.
    bool depth(StoreDepth *depth, std::string *error);
    // The same for each uid that has rows.
    bool depth_by_uid(std::vector<std::pair<uint32_t, StoreDepth>> *depths,
                      std::string *error);
    // When the oldest row was accepted, or 0 for an empty store.
    int64_t oldest_accepted_ms();

    // The files on disk, database and log, and what the next rows may add
    // to them. bound is store-max-bytes: it sets how often the log is
    // checkpointed, so that the log's share of it stays small.
    void set_bound(uint64_t bound);
    // Whether a row of bytes (topic and payload) more would keep the files
    // within the bound, counting the log at the most it can take.
    bool room_for(uint64_t bytes);
    // Whether a row of bytes fits in an empty store at all.
    bool fits_empty(uint64_t bytes) const;
    // The bytes of rows a commit may remove or mark and stay within the
    // log's allowance.
    uint64_t commit_bytes() const
    {
        return uint64_t(checkpoint_frames_) * page_size_ / 2;
    }
    // The most the log's file takes, as checkpointed for the bound.
    uint64_t log_allowance() const;
    // The database's pages, free ones included.
    uint64_t database_bytes();
    // The database's pages and the log's file, as they are now.
    uint64_t file_bytes();
    // Copies the log into the database and restarts it (truncate: gives
    // its file's space back too). False with the reason when it could not.
    bool checkpoint(bool truncate, std::string *error);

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
    bool run_rare(const char *sql, int64_t a, int64_t b,
                  const std::string &text, std::string *error,
                  int64_t *changes = nullptr);
    std::string why(const char *what) const;
    bool disk_room(uint64_t bytes, std::string *error);
    uint64_t pages_for(uint64_t bytes) const;
    int64_t pragma(sqlite3_stmt *stmt);
    void after_commit();
    static int on_log(void *self, sqlite3 *db, const char *name, int frames);
    bool keys_ready(std::string *error);
    bool on_keys(sqlite3_stmt *Store::*stmt, int64_t value, std::string *error);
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
    sqlite3_stmt *count_by_uid_ = nullptr;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;
    sqlite3_stmt *page_count_ = nullptr;
    sqlite3_stmt *free_pages_ = nullptr;
    bool in_transaction_ = false;
    bool keys_table_ = false;     // resend_keys exists (or is being made)
    bool keys_table_new_ = false; // made by the open transaction
    std::string lost_;            // why SQLite rolled the open transaction back
    StoreDepth opened_with_;
    StoreDepth opened_dead_;
    bool dead_table_ = false;         // the file has the table dead_letters
    bool dead_table_durable_ = false; // and not only in the open transaction

    // The files' room (design notes in store.cpp).
    std::string log_path_, dir_;
    uint64_t page_size_ = 4096;
    uint64_t bound_ = UINT64_MAX;
    int checkpoint_frames_ = 32; // the log is checkpointed at this many
    int log_frames_ = 0;         // in the log since it last restarted
    bool checkpoint_owed_ = false;
    uint64_t log_bytes_ = 0; // its file's size, at the last commit
};

} // namespace vantord

#endif
