/*
 * Resolves the state database path from home_paths(), handing any error through.
 */
#include "app/run.hpp"
#include "app/services.hpp"

namespace pebblix::app {

std::expected<std::filesystem::path, std::string> state_db_path() {
  return state_db_path(home_paths());
}

} // namespace pebblix::app
