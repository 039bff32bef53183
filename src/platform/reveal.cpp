/*
 * Shows a file in the desktop's file manager by trying two ways in turn. A blocking session bus
 * call comes first, and a false from it for whatever reason leads to a spawned xdg-open. Only a
 * failure to start that program reaches the caller as an error.
 */
#include "platform/reveal.hpp"

#include <gio/gio.h>

#include "platform/process.hpp"

namespace pebblix::platform {
namespace {

bool show_items_over_dbus(const std::filesystem::path& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // Fails on a relative path, which then takes the fallback.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    g_clear_error(&err);
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  // Blocks the calling thread for up to 5000 ms. The call consumes the floating argument tuple, so
  // only the reply is left to release.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_free(uri);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

} // namespace

std::expected<void, std::error_code> reveal_in_file_manager(const std::filesystem::path& path) {
  if (show_items_over_dbus(path))
    return {};
  SpawnOptions o;
  o.program = "xdg-open";
  // An absolute folder path begins with "/", so no program can take it for an option.
  o.args = {path.parent_path().empty() ? path.string() : path.parent_path().string()};
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto child = spawn(o);
  if (!child)
    return std::unexpected(child.error());
  // Without this the Child's destructor would leave the ended process unreaped.
  child->detach();
  return {};
}

} // namespace pebblix::platform
