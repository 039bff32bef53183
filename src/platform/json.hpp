#pragma once
// One JSON type for the whole program: records keep the order their members were written in.
// Where keys must be sorted (a work's key-value file) use nlohmann::json explicitly.
#include <nlohmann/json.hpp>

namespace pebblix {
using Json = nlohmann::ordered_json;
}
