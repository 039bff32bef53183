#pragma once
// Opening state.db at start-up, deciding from the file itself: a path that is no regular file, or
// a file SQLite finds is not a database (or a damaged one), is kept under a name of its own
// beside it and a new store starts in its place. Any other failure (no permission, a lock, a full
// disk) leaves everything where it is: moving the file would not mend it, and the caller reports
// it.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/time.hpp"
#include "store/state_store.hpp"
#include "store/store_error.hpp"

namespace pebblix::store {

struct StateFileCheck {
  enum class Kind {
    Usable, // absent, or read as a database
    Broken, // to be set aside
    Failed, // not readable now, for a reason that is not its content
  };
  Kind kind = Kind::Usable;
  std::string reason; // why, for Broken and Failed
};

// Makes SQLite read the file (it opens lazily), with the store's own flags.
[[nodiscard]] StateFileCheck check_state_file(const fs::path& db_path);

// Moves whatever is at `db_path`, then its -wal, -shm and -journal, to
// "<name>.broken-<UTC stamp>" with the same suffixes ("-2", "-3"… after the stamp when any of
// those names is taken: an earlier one is never overwritten). Answers the name it now has.
[[nodiscard]] StoreResult<fs::path> set_aside_state_file(const fs::path& db_path,
                                                         platform::TimePoint now);

struct OpenedStore {
  StateStore store;
  std::optional<fs::path> set_aside; // where a broken file was kept
  std::string reason;                // what was wrong with it
};

// StateStore::open after checking the file, setting a broken one aside first, then `prepare`
// (the reads the start makes). Damage that the opening or `prepare` meets sets the file aside
// too, and both run again on a new one.
[[nodiscard]] StoreResult<OpenedStore>
open_state_store(const fs::path& db_path, const platform::Clock& clock,
                 const std::function<StoreResult<void>(StateStore&)>& prepare = {});

// What a read of every page of the file found (PRAGMA quick_check).
struct PageCheck {
  enum class Kind {
    Sound,
    Damaged,
    Unchecked, // busy, locked, stopped, or no file to read: nothing is known
  };
  Kind kind = Kind::Sound;
  std::string detail;
};

// On a connection of its own, which leaves the file as it found it; a stop interrupts it.
[[nodiscard]] PageCheck check_every_page(const fs::path& db_path, std::stop_token stop);

} // namespace pebblix::store
