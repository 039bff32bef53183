/*
 * Measures and copies strings held by a page's JavaScript values; js_string_member() joins the two
 * steps, so a string over the limit is turned down before its text is copied.
 */
#include "shell/js_values_gtk.hpp"

#include "platform/gobject_ptr.hpp"

namespace pebblix::shell {

// Evaluates a small function in the value's own context and calls it with the value. An emoji
// outside the basic plane counts as 2.
std::optional<size_t> js_string_length(JSCValue* v) {
  if (v == nullptr || !jsc_value_is_string(v))
    return std::nullopt;
  platform::GObjectPtr<JSCValue> length(
      jsc_context_evaluate(jsc_value_get_context(v), "(s) => s.length", -1));
  if (!length || !jsc_value_is_function(length.get()))
    return std::nullopt;
  platform::GObjectPtr<JSCValue> n(
      jsc_value_function_call(length.get(), JSC_TYPE_VALUE, v, G_TYPE_NONE));
  if (!n || !jsc_value_is_number(n.get()))
    return std::nullopt;
  return static_cast<size_t>(jsc_value_to_double(n.get()));
}

std::string js_string_bytes(JSCValue* v) {
  GBytes* b = jsc_value_to_string_as_bytes(v);
  if (b == nullptr)
    return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
  // Copied by size, so a null character inside the text does not cut it short.
  std::string out(data != nullptr ? data : "", data != nullptr ? size : 0);
  g_bytes_unref(b);
  return out;
}

std::optional<std::string> js_string_member(JSCValue* object, const char* name, size_t max_chars) {
  platform::GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  auto n = js_string_length(v.get());
  // The limit counts UTF-16 units, not bytes: ten "あ" pass a limit of 10 and come out as 30 bytes.
  if (!n || *n > max_chars)
    return std::nullopt;
  return js_string_bytes(v.get());
}

} // namespace pebblix::shell
