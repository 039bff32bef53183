#pragma once
// Binds a function to a command name once: the payload keys are named in the table entry, the
// reader of each key comes from the function's parameter type, and the result, whatever its
// type, becomes the answer.
#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::app {

namespace binding {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_expected : std::false_type {};
template <class T, class E> struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T> using Bare = std::remove_cvref_t<T>;

// Parameters the invocation supplies itself (the clock and the paths from the services); every
// other parameter is read from the payload.
template <class P>
inline constexpr bool kInjected =
    std::is_same_v<Bare<P>, CommandContext> || std::is_same_v<Bare<P>, std::stop_token> ||
    std::is_same_v<Bare<P>, platform::Clock> || std::is_same_v<Bare<P>, platform::Paths>;

// What a payload parameter is read into: views and references become owned values.
template <class P> struct Stored { using type = Bare<P>; };
template <> struct Stored<std::string_view> { using type = std::string; };
template <class P> using StoredT = typename Stored<Bare<P>>::type;
struct NoSlot {};
template <class P> using Slot = std::conditional_t<kInjected<P>, NoSlot, std::optional<StoredT<P>>>;

template <class T> std::expected<T, Json> read(const ArgReader& r, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>)
    return r.text(key);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return r.opt_text(key);
  else if constexpr (std::is_same_v<T, int64_t>)
    return r.i64(key);
  else if constexpr (std::is_same_v<T, uint64_t>)
    return r.u64(key);
  else if constexpr (std::is_same_v<T, std::optional<bool>>)
    return r.opt_bool(key);
  else if constexpr (std::is_same_v<T, std::optional<std::vector<ChatTurn>>>)
    return r.opt_turns(key);
  else
    static_assert(sizeof(T) == 0, "no argument reader for this parameter type");
}

template <class P> decltype(auto) inject(CommandContext& c) {
  if constexpr (std::is_same_v<Bare<P>, CommandContext>)
    return (c);
  else if constexpr (std::is_same_v<Bare<P>, std::stop_token>)
    return std::stop_token(c.stop);
  else if constexpr (std::is_same_v<Bare<P>, platform::Paths>)
    return (c.state.services.paths);
  else
    return (c.state.services.clock);
}

template <class F> struct Signature;
template <class R, class... P> struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  static constexpr size_t kPayloadArgs = (size_t{0} + ... + (kInjected<P> ? 0 : 1));
};

// The position of parameter I among the payload parameters.
template <class Params, size_t I> constexpr size_t payload_index() {
  return []<size_t... J>(std::index_sequence<J...>) {
    return (size_t{0} + ... + (J < I && !kInjected<std::tuple_element_t<J, Params>> ? 1 : 0));
  }
  (std::make_index_sequence<std::tuple_size_v<Params>>{});
}

// Every parameter's slot: the payload's value once read, nothing for an injected one.
template <class Params> struct SlotTuple;
template <class... P> struct SlotTuple<std::tuple<P...>> { using type = std::tuple<Slot<P>...>; };
template <auto Body>
using Slots = typename SlotTuple<typename Signature<decltype(Body)>::Params>::type;

// Reads Body's payload arguments as its bound form does: in parameter order, stopping at the
// first bad key, whose text is then the answer.
template <auto Body, size_t N>
[[nodiscard]] std::expected<Slots<Body>, Json>
read_payload(const CommandContext& c, const std::array<std::string_view, N>& keys) {
  using Params = typename Signature<decltype(Body)>::Params;
  return [&]<size_t... I>(std::index_sequence<I...>)->std::expected<Slots<Body>, Json> {
    [[maybe_unused]] ArgReader reader(c.command, c.payload);
    Slots<Body> values;
    std::optional<Json> failed;
    [[maybe_unused]] auto read_one = [&]<size_t K>() {
      using P = std::tuple_element_t<K, Params>;
      if constexpr (!kInjected<P>) {
        if (failed)
          return;
        auto v = read<StoredT<P>>(reader, keys[payload_index<Params, K>()]);
        if (!v)
          failed = std::move(v.error());
        else
          std::get<K>(values).emplace(std::move(*v));
      }
    };
    (read_one.template operator()<I>(), ...);
    if (failed)
      return std::unexpected(std::move(*failed));
    return values;
  }
  (std::make_index_sequence<std::tuple_size_v<Params>>{});
}

template <auto Body, size_t N>
[[nodiscard]] Answer call(CommandContext& c, const std::array<std::string_view, N>& keys) {
  using Sig = Signature<decltype(Body)>;
  using Params = typename Sig::Params;
  auto values = read_payload<Body>(c, keys);
  if (!values)
    return std::unexpected(std::move(values.error()));
  return [&]<size_t... I>(std::index_sequence<I...>)->Answer {
    [[maybe_unused]] auto arg = [&]<size_t K>() -> decltype(auto) {
      using P = std::tuple_element_t<K, Params>;
      if constexpr (kInjected<P>)
        return inject<P>(c);
      else
        return std::move(*std::get<K>(*values));
    };
    using R = typename Sig::Result;
    if constexpr (std::is_same_v<R, Answer>)
      return Body(arg.template operator()<I>()...);
    else if constexpr (is_expected<R>::value)
      return answer(Body(arg.template operator()<I>()...));
    else
      return to_answer(Body(arg.template operator()<I>()...));
  }
  (std::make_index_sequence<std::tuple_size_v<Params>>{});
}

template <auto Body, size_t N>
Command bind(std::string_view name, CommandKind kind, const std::array<std::string_view, N>& keys) {
  static_assert(N == Signature<decltype(Body)>::kPayloadArgs,
                "one key for every parameter read from the payload");
  Command command{name, kind, [keys](CommandContext& c) { return call<Body>(c, keys); }};
  command.keys.assign(keys.begin(), keys.end());
  return command;
}

template <class... Keys> constexpr auto key_list(Keys... keys) {
  return std::array<std::string_view, sizeof...(Keys)>{std::string_view(keys)...};
}

} // namespace binding

// A command answered on the serial worker, in delivery order.
template <auto Body, class... Keys> Command at_once(std::string_view name, Keys... keys) {
  return binding::bind<Body>(name, CommandKind::AtOnce, binding::key_list(keys...));
}
template <auto Body, size_t N>
Command at_once(std::string_view name, const std::array<std::string_view, N>& keys) {
  return binding::bind<Body>(name, CommandKind::AtOnce, keys);
}
// A command on a task of its own, which may be stopped.
template <auto Body, class... Keys> Command async(std::string_view name, Keys... keys) {
  return binding::bind<Body>(name, CommandKind::Async, binding::key_list(keys...));
}

} // namespace pebblix::app
