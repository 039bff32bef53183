#pragma once
// The name a first holds outside its data folder, so that a second start finds it whatever became
// of that folder (renamed, deleted, replaced, made read-only): an abstract Unix socket named from
// the user and the identity of the home, the folder that holds the data folder and the works.
// An abstract name lives in no folder and goes with the last descriptor on it, so none is ever
// left over and nothing can delete it; but anyone on the machine may bind one, and every such name
// can be listed, so none is secret. Each side therefore believes only a peer of its own user, and
// a name another user holds is passed over: it never keeps the program from starting.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/come_forward.hpp"
#include "platform/unique_fd.hpp"

namespace pebblix::platform {

// "pebblix/instance/<uid>/<device>-<inode>" of the home that holds `data_dir`, that folder as its
// path leads to it (a link followed): any spelling of the home gives the same name. None where the
// home cannot be looked at.
[[nodiscard]] std::optional<std::string> instance_name_of(const std::filesystem::path& data_dir);

struct InstanceName {
  enum class State {
    Held,        // this process holds the name: `fd` listens on it
    Taken,       // something holds it (another user's process, or a first of ours)
    Unavailable, // no such socket can be made: `reason`
  };
  State state = State::Unavailable;
  UniqueFd fd; // no child inherits it, so it goes with the process
  std::string reason;
};

// Binds the name and listens on it; requests queue from then on, until the first serves them.
[[nodiscard]] InstanceName claim_instance_name(const std::string& name);

// One request at the name, as ask_at makes it.
[[nodiscard]] Asked ask_at_name(const std::string& name, std::chrono::milliseconds bound,
                                const std::function<void()>& reached = {});

} // namespace pebblix::platform
