// In-memory cache of portal answers with a time-to-live per entry, and the
// three slots that hold the listings' final frames.
//
// Entries are kept until their time-to-live ends (checked on access, on a
// monotonic clock); a time-to-live of 0 or less, or NaN, keeps nothing, and
// one too long for the clock (inf included) never ends. The listing slots
// keep a frame for LISTINGS_TTL seconds.
// Values are handed back as the very objects that were stored.
//
// Thread safety: a lock guards the table (support/lock.hpp: a forked child
// starts with it free). It is taken with the GIL, and nothing done while it is
// held lets the GIL go or runs Python code (objects that leave the table are
// released after unlocking). A waiter may hold the lock while it takes the GIL
// back; no thread waits for the lock while it keeps the GIL, so the two never
// wait on each other.
#include "support/function.hpp"
#include "support/lock.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

constexpr double kListingsTtl = 3600.0;

using Clock = std::chrono::steady_clock;

struct Entry {
    py::object value;
    Clock::time_point expires;
};

mq::Lock* table_lock;  // made at load
// Allocated once and never freed: it holds Python objects, which must not be
// released after the interpreter has gone.
auto& table = *new std::unordered_map<std::string, Entry>();

// The moment an entry stored now for `seconds` expires. NaN and seconds <= 0
// give a moment already past; a time too long for the clock (inf included)
// gives the clock's last moment, so the entry never expires.
Clock::time_point deadline(double seconds) {
    if (!(seconds > 0.0)) return Clock::time_point::min();
    Clock::time_point now = Clock::now();
    double ticks = seconds * Clock::period::den / Clock::period::num;
    double room = static_cast<double>((Clock::time_point::max() - now).count());
    if (!(ticks < room)) return Clock::time_point::max();
    return now + Clock::duration(static_cast<Clock::rep>(ticks));
}

std::string key_text(py::handle key) { return mq::to_utf8(key); }

py::object get_entry(const std::string& key) {
    py::object expired, value;
    {
        std::lock_guard<mq::Lock> held(*table_lock);
        auto found = table.find(key);
        if (found == table.end()) return py::none();
        if (Clock::now() >= found->second.expires) {
            expired = std::move(found->second.value);
            table.erase(found);
        } else {
            value = found->second.value;
        }
    }
    return value ? value : py::none();
}

void delete_entry(const std::string& key) {
    py::object removed;
    {
        std::lock_guard<mq::Lock> held(*table_lock);
        auto found = table.find(key);
        if (found == table.end()) return;
        removed = std::move(found->second.value);
        table.erase(found);
    }
}

void set_entry(const std::string& key, py::handle value, double ttl) {
    Clock::time_point expires = deadline(ttl);
    // A value that would never be served is not kept; it still replaces
    // the earlier one.
    if (expires == Clock::time_point::min()) return delete_entry(key);
    py::object replaced;
    {
        std::lock_guard<mq::Lock> held(*table_lock);
        Entry& entry = table[key];
        replaced = std::move(entry.value);
        entry.value = py::reinterpret_borrow<py::object>(value);
        entry.expires = expires;
    }
}

// The listing slots live in the same table under keys no URL can produce.
constexpr const char* kApprovedSlot = "slot::approved_roll";
constexpr const char* kBarredSlot = "slot::barred_roll";
constexpr const char* kCombinedSlot = "slot::combined_listings";

const mq::Param kKey[] = {{"key", mq::Kind::Text}};
const mq::Param kSet[] = {
    {"key", mq::Kind::Text}, {"value", mq::Kind::Any, {}, "Any"}, {"ttl", mq::Kind::Float}};
const mq::Param kFrame[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"}};

py::object cache_get(const mq::Call& call) { return get_entry(key_text(call[0])); }

py::object cache_set(const mq::Call& call) {
    set_entry(key_text(call[0]), call[1], call.real(2));
    return py::none();
}

py::object cache_delete(const mq::Call& call) {
    delete_entry(key_text(call[0]));
    return py::none();
}

py::object cache_clear(const mq::Call&) {
    std::vector<py::object> removed;
    {
        std::lock_guard<mq::Lock> held(*table_lock);
        removed.reserve(table.size());
        for (auto& item : table) removed.push_back(std::move(item.second.value));
        table.clear();
    }
    return py::none();
}

template <const char* const* Slot>
py::object get_slot(const mq::Call&) {
    return get_entry(*Slot);
}

template <const char* const* Slot>
py::object set_slot(const mq::Call& call) {
    set_entry(*Slot, call[0], kListingsTtl);
    return py::none();
}

constexpr const char* const kApproved[] = {kApprovedSlot};
constexpr const char* const kBarred[] = {kBarredSlot};
constexpr const char* const kCombined[] = {kCombinedSlot};

}  // namespace

PYBIND11_MODULE(cache, m) {
    m.doc() = "Time-limited in-memory cache of portal answers and listing frames.";
    table_lock = &mq::Lock::make();
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Any", "Optional"});
    m.attr("LISTINGS_TTL") = kListingsTtl;
    mq::def<cache_get>(m, "cache_get", kKey,
                       "The value stored under key while its time-to-live runs, else None.",
                       mq::Returns::Any, "Any");
    mq::def<cache_set>(m, "cache_set", kSet,
                       "Store value under key for ttl seconds, replacing any earlier value.",
                       mq::Returns::Any, "None");
    mq::def<cache_delete>(m, "cache_delete", kKey,
                          "Remove the entry under key; a missing key is no error.",
                          mq::Returns::Any, "None");
    mq::def<cache_clear>(m, "cache_clear", "Remove every entry and every listing frame.",
                         mq::Returns::Any, "None");
    mq::def<get_slot<kApproved>>(m, "get_cached_approved_roll",
                                 "The compliant listings frame stored within LISTINGS_TTL, else None.",
                                 mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<set_slot<kApproved>>(m, "set_cached_approved_roll", kFrame,
                                 "Keep the compliant listings frame for LISTINGS_TTL seconds.",
                                 mq::Returns::Any, "None");
    mq::def<get_slot<kBarred>>(m, "get_cached_barred_roll",
                               "The non-compliant listings frame stored within LISTINGS_TTL, else None.",
                               mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<set_slot<kBarred>>(m, "set_cached_barred_roll", kFrame,
                               "Keep the non-compliant listings frame for LISTINGS_TTL seconds.",
                               mq::Returns::Any, "None");
    mq::def<get_slot<kCombined>>(m, "get_cached_combined_listings",
                                 "The combined listings frame stored within LISTINGS_TTL, else None.",
                                 mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<set_slot<kCombined>>(m, "set_cached_combined_listings", kFrame,
                                 "Keep the combined listings frame for LISTINGS_TTL seconds.",
                                 mq::Returns::Any, "None");
}
